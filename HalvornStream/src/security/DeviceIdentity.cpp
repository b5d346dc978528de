#include "HalvornStream/security/DeviceIdentity.h"

namespace halvorn {
namespace {
constexpr std::size_t fingerprintBytes = 4;
}

crypto::Key32 DeviceIdentity::publicKey() const { return crypto::x25519PublicKey(privateKey); }

DeviceIdentity DeviceIdentity::generate() { return DeviceIdentity{crypto::generateX25519().privateKey}; }

std::optional<DeviceIdentity> DeviceIdentity::fromRaw(ByteView raw) {
  auto key = crypto::key32(raw);
  if (!key) return std::nullopt;
  return DeviceIdentity{*key};
}

std::string DeviceIdentity::fingerprint(ByteView bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  const auto digest = crypto::sha256(bytes);
  std::string text;
  for (std::size_t i = 0; i < fingerprintBytes; ++i) {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace halvorn
