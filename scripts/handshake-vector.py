#!/usr/bin/env python3
# Recomputes the handshake test vector of docs/protocol.md independently of the C++ code
# (needs the Python 'cryptography' package).
import hashlib
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
def priv(h): return X25519PrivateKey.from_private_bytes(bytes.fromhex(h))
def pub(k): return k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
cs=priv("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
hs=priv("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
ce=priv(bytes(range(1,33)).hex())
he=priv(bytes(range(0x21,0x41)).hex())
CS,CE,HS,HE=pub(cs),pub(ce),pub(hs),pub(he)
for n,v in [("CS",CS),("CE",CE),("HS",HS),("HE",HE)]: print(n,v.hex())
ikm=ce.exchange(he.public_key())+cs.exchange(he.public_key())+ce.exchange(hs.public_key())
# the host's view gives the same material
ikm2=he.exchange(ce.public_key())+he.exchange(cs.public_key())+hs.exchange(ce.public_key())
assert ikm==ikm2
t=hashlib.sha256(b"halvorn handshake 2"+CS+CE+HS+HE).digest()
out=HKDF(algorithm=hashes.SHA256(),length=64,salt=b"halvorn2",info=t).derive(ikm)
print("c2h",out[:32].hex()); print("h2c",out[32:].hex()); print("transcript",t.hex())
cn=bytes(range(16)); hn=bytes(range(0xf0,0x100))
print("commit",hashlib.sha256(b"halv commit2"+hn+t).digest().hex())
d=hashlib.sha256(b"halv code"+t+cn+hn).digest()
n=int.from_bytes(d[:4],'big')%1000000
print("code","%03d %03d"%(n//1000,n%1000))
# first sealed datagram client->host, plaintext "hello", aad ZE\x02\x30
nonce=bytes(4)+(1).to_bytes(8,'big')
ct=ChaCha20Poly1305(out[:32]).encrypt(nonce,b"hello",bytes([0x5a,0x45,2,0x30]))
print("sealed1",((1).to_bytes(8,'big')+ct).hex())
