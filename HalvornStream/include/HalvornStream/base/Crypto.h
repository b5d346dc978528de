#pragma once
// The primitives the stream uses, over OpenSSL 3: X25519 with raw 32-byte keys, SHA-256,
// HKDF-SHA256, ChaCha20-Poly1305 (12-byte nonce, 16-byte tag appended) and secure random.

#include <array>
#include <cstdint>
#include <optional>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;

constexpr std::size_t tagSize = 16;
constexpr std::size_t nonceSize = 12;

struct KeyPair {
  Key32 privateKey{};
  Key32 publicKey{};
};

KeyPair generateX25519();
// The public key of a raw private key.
Key32 x25519PublicKey(const Key32& privateKey);
// The shared secret; nothing when `peerPublic` is not 32 bytes or the result is all zero
// (a low-order peer key).
std::optional<Key32> x25519(const Key32& privateKey, ByteView peerPublic);

Digest sha256(ByteView data);
Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

// ciphertext followed by the 16-byte tag.
Bytes sealChaChaPoly(const Key32& key, ByteView nonce, ByteView associated, ByteView plaintext);
// Nothing when the tag does not verify or the input is shorter than a tag.
std::optional<Bytes> openChaChaPoly(const Key32& key, ByteView nonce, ByteView associated, ByteView sealed);
// The same into caller-owned memory, for the per-packet path: `out` holds exactly
// plaintext.size() + tagSize bytes when sealing and sealed.size() - tagSize when opening
// (std::invalid_argument otherwise). Opening returns false when the tag does not verify;
// `out` then holds nothing meaningful. `out` may not overlap the input.
void sealChaChaPolyInto(const Key32& key, ByteView nonce, ByteView associated, ByteView plaintext,
                        std::span<std::uint8_t> out);
bool openChaChaPolyInto(const Key32& key, ByteView nonce, ByteView associated, ByteView sealed,
                        std::span<std::uint8_t> out);

void fillRandom(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);
bool constantTimeEqual(ByteView a, ByteView b);

inline ByteView view(const Key32& key) { return ByteView(key.data(), key.size()); }
std::optional<Key32> key32(ByteView bytes);  // nothing unless exactly 32 bytes

}  // namespace halvorn::crypto
