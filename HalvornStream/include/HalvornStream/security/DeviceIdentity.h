#pragma once
// An end's long-term X25519 key pair; peers recognise it by its raw 32-byte public key.

#include <optional>
#include <string>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/Crypto.h"

namespace halvorn {

struct DeviceIdentity {
  static constexpr std::size_t rawKeySize = 32;

  crypto::Key32 privateKey{};

  crypto::Key32 publicKey() const;

  static DeviceIdentity generate();
  // Every 32-byte string is a valid X25519 private key; anything else is nothing.
  static std::optional<DeviceIdentity> fromRaw(ByteView raw);

  // The first 4 bytes of SHA-256(bytes) as 8 uppercase hexadecimal digits.
  static std::string fingerprint(ByteView bytes);

  bool operator==(const DeviceIdentity&) const = default;
};

}  // namespace halvorn
