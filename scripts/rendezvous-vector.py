#!/usr/bin/env python3
# Recomputes the rendezvous vector of docs/protocol.md independently of the C++ code (needs the
# Python 'cryptography' package), and checks cards sealed by the other end.
#   rendezvous-vector.py             prints the vector
#   rendezvous-vector.py open HEX    opens a card sealed by the host for the vector's device and
#                                    prints its JSON; exits 1 when it does not open
#   rendezvous-vector.py knock JSON  seals JSON as the vector's device's knock (random nonce)
import hashlib, os, sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.exceptions import InvalidTag

SALT, KEY_LABEL, NAME_LABEL = b"halvorn-rendezvous", b"halvorn rendezvous v1", b"halvorn rendezvous name"
def priv(h): return X25519PrivateKey.from_private_bytes(bytes.fromhex(h))
def pub(k): return k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
host = priv("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
device = priv("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
H, C = pub(host), pub(device)
name = "hl" + hashlib.sha256(NAME_LABEL + H + C).digest()[:16].hex()
def card_key(own, peer):
    shared = own.exchange(X25519PublicKey.from_public_bytes(peer))
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=KEY_LABEL + H + C).derive(shared)
key = card_key(host, C)
assert key == card_key(device, H)  # both ends derive the same key
def seal(plain, nonce): return nonce + ChaCha20Poly1305(key).encrypt(nonce, plain, name.encode())

if len(sys.argv) == 3 and sys.argv[1] == "open":
    blob = bytes.fromhex(sys.argv[2])
    if len(blob) < 28: sys.exit(1)
    try: print(ChaCha20Poly1305(card_key(device, H)).decrypt(blob[:12], blob[12:], name.encode()).decode())
    except InvalidTag: sys.exit(1)
elif len(sys.argv) == 3 and sys.argv[1] == "knock":
    print(seal(sys.argv[2].encode(), os.urandom(12)).hex())
else:
    card = b'{"addresses":["203.0.113.7:5960","[2001:db8::5]:5960"],"punch":"198.51.100.9:40123","updated":789012345.5}'
    print("host", H.hex()); print("device", C.hex())
    print("name", name); print("knock", name + "k"); print("key", key.hex())
    print("json", card.decode()); print("sealed", seal(card, bytes(range(12))).hex())
