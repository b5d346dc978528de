#include "HalvornStream/base/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace halvorn::crypto {

namespace {
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

int intSize(std::size_t size) {
  if (size > static_cast<std::size_t>(INT32_MAX)) fail("crypto input too large");
  return static_cast<int>(size);
}
}  // namespace

KeyPair generateX25519() {
  KeyPair pair;
  fillRandom(pair.privateKey);
  pair.publicKey = x25519PublicKey(pair.privateKey);
  return pair;
}

Key32 x25519PublicKey(const Key32& privateKey) {
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key) fail("X25519 private key");
  Key32 out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
    fail("X25519 public key");
  }
  return out;
}

std::optional<Key32> x25519(const Key32& privateKey, ByteView peerPublic) {
  if (peerPublic.size() != 32) return std::nullopt;
  KeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  KeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!own || !peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1) {
    return std::nullopt;
  }
  Key32 secret{};
  std::size_t length = secret.size();
  if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
    return std::nullopt;
  }
  if (std::all_of(secret.begin(), secret.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return secret;
}

Digest sha256(ByteView data) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) fail("SHA-256");
  return out;
}

Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  Bytes out(length);
  // OpenSSL refuses an empty salt pointer; an empty salt means HashLen zeros by RFC 5869.
  static const std::uint8_t zeros[32] = {};
  ByteView usedSalt = salt.empty() ? ByteView(zeros, sizeof zeros) : salt;
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(context.get(), usedSalt.data(), intSize(usedSalt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), inputKey.data(), intSize(inputKey.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(context.get(), info.data(), intSize(info.size())) != 1 ||
      EVP_PKEY_derive(context.get(), out.data(), &length) != 1) {
    fail("HKDF-SHA256");
  }
  return out;
}

namespace {
// Fetched once: an implicit fetch on every init costs more than sealing a datagram.
const EVP_CIPHER* chaChaPoly() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!cipher) fail("ChaCha20-Poly1305 unavailable");
  return cipher;
}

// Reusable cipher contexts, one per thread and direction. Setting a key costs a noticeable part
// of sealing a datagram, and a thread usually seals or opens for one channel after another, so
// each context keeps its key until a call brings a different one; the nonce is set every time.
class ThreadCipher {
 public:
  explicit ThreadCipher(int direction) : direction_(direction) {
    if (!context_ ||
        EVP_CipherInit_ex2(context_.get(), chaChaPoly(), nullptr, nullptr, direction, nullptr) != 1) {
      fail("ChaCha20-Poly1305 init");
    }
  }
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;

  // The context, ready for `key` and `nonce`.
  EVP_CIPHER_CTX* prepare(const Key32& key, ByteView nonce) {
    const bool sameKey = hasKey_ && CRYPTO_memcmp(key_.data(), key.data(), key.size()) == 0;
    if (EVP_CipherInit_ex2(context_.get(), nullptr, sameKey ? nullptr : key.data(), nonce.data(), direction_,
                           nullptr) != 1) {
      hasKey_ = false;
      fail("ChaCha20-Poly1305 key");
    }
    key_ = key;
    hasKey_ = true;
    return context_.get();
  }

  static ThreadCipher& sealing() {
    thread_local ThreadCipher cipher(1);
    return cipher;
  }
  static ThreadCipher& opening() {
    thread_local ThreadCipher cipher(0);
    return cipher;
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context_{EVP_CIPHER_CTX_new()};
  const int direction_;
  Key32 key_{};
  bool hasKey_ = false;
};
}  // namespace

void sealChaChaPolyInto(const Key32& key, ByteView nonce, ByteView associated, ByteView plaintext,
                        std::span<std::uint8_t> out) {
  if (nonce.size() != nonceSize) throw std::invalid_argument("ChaCha20-Poly1305 nonce size");
  if (out.size() != plaintext.size() + tagSize) throw std::invalid_argument("ChaCha20-Poly1305 output size");
  EVP_CIPHER_CTX* context = ThreadCipher::sealing().prepare(key, nonce);
  int length = 0;
  int finalLength = 0;
  if ((!associated.empty() &&
       EVP_CipherUpdate(context, nullptr, &length, associated.data(), intSize(associated.size())) != 1) ||
      EVP_CipherUpdate(context, out.data(), &length, plaintext.data(), intSize(plaintext.size())) != 1 ||
      EVP_CipherFinal_ex(context, out.data() + length, &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize),
                          out.data() + plaintext.size()) != 1) {
    fail("ChaCha20-Poly1305 seal");
  }
}

bool openChaChaPolyInto(const Key32& key, ByteView nonce, ByteView associated, ByteView sealed,
                        std::span<std::uint8_t> out) {
  if (nonce.size() != nonceSize) throw std::invalid_argument("ChaCha20-Poly1305 nonce size");
  if (sealed.size() < tagSize || out.size() != sealed.size() - tagSize) {
    throw std::invalid_argument("ChaCha20-Poly1305 output size");
  }
  const std::size_t textSize = sealed.size() - tagSize;
  // OpenSSL copies the expected tag; it never writes through this pointer.
  void* tag = const_cast<std::uint8_t*>(sealed.data() + textSize);
  EVP_CIPHER_CTX* context = ThreadCipher::opening().prepare(key, nonce);
  int length = 0;
  int finalLength = 0;
  return (associated.empty() ||
          EVP_CipherUpdate(context, nullptr, &length, associated.data(), intSize(associated.size())) == 1) &&
         EVP_CipherUpdate(context, out.data(), &length, sealed.data(), intSize(textSize)) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize), tag) == 1 &&
         EVP_CipherFinal_ex(context, out.data() + length, &finalLength) == 1;
}

Bytes sealChaChaPoly(const Key32& key, ByteView nonce, ByteView associated, ByteView plaintext) {
  if (nonce.size() != nonceSize) fail("ChaCha20-Poly1305 nonce size");
  Bytes out(plaintext.size() + tagSize);
  sealChaChaPolyInto(key, nonce, associated, plaintext, out);
  return out;
}

std::optional<Bytes> openChaChaPoly(const Key32& key, ByteView nonce, ByteView associated, ByteView sealed) {
  if (nonce.size() != nonceSize || sealed.size() < tagSize) return std::nullopt;
  Bytes out(sealed.size() - tagSize);
  if (!openChaChaPolyInto(key, nonce, associated, sealed, out)) return std::nullopt;
  return out;
}

void fillRandom(std::span<std::uint8_t> out) {
  if (!out.empty() && RAND_bytes(out.data(), intSize(out.size())) != 1) fail("secure random");
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  fillRandom(out);
  return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<Key32> key32(ByteView bytes) {
  if (bytes.size() != 32) return std::nullopt;
  Key32 key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace halvorn::crypto
