#pragma once
// Turns the four X25519 public keys of a handshake and the calling end's two private keys
// into the connection's two symmetric keys and its transcript hash. Host and client call it
// with the same public keys in the same order and obtain equal `Keys`.

#include <optional>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/Crypto.h"

namespace halvorn::KeySchedule {

struct Keys {
  crypto::Key32 clientToHost{};
  crypto::Key32 hostToClient{};
  crypto::Digest transcript{};
  bool operator==(const Keys&) const = default;
};

// SHA-256(transcript label ‖ clientStatic ‖ clientEphemeral ‖ hostStatic ‖ hostEphemeral).
crypto::Digest transcript(ByteView clientStatic, ByteView clientEphemeral, ByteView hostStatic,
                          ByteView hostEphemeral);

// The public keys are raw 32-byte X25519 keys as the envelopes carry them. `staticPrivate` is
// the caller's long-term key, `ephemeralPrivate` its key for this connection. Nothing when a
// public key is not 32 bytes or an agreement fails (e.g. a low-order peer key).
std::optional<Keys> derive(ByteView clientStatic, ByteView clientEphemeral, ByteView hostStatic,
                           ByteView hostEphemeral, const crypto::Key32& staticPrivate,
                           const crypto::Key32& ephemeralPrivate, bool isClient);

}  // namespace halvorn::KeySchedule
