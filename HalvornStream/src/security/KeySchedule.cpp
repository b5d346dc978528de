#include "HalvornStream/security/KeySchedule.h"

#include <algorithm>

#include "HalvornStream/security/ProtocolLabels.h"

namespace halvorn::KeySchedule {

namespace {
constexpr std::size_t publicKeySize = 32;
constexpr std::size_t outputSize = 64;  // clientToHost ‖ hostToClient
}  // namespace

crypto::Digest transcript(ByteView clientStatic, ByteView clientEphemeral, ByteView hostStatic,
                          ByteView hostEphemeral) {
  Bytes input;
  input.reserve(ProtocolLabels::transcriptLabel.size() + 4 * publicKeySize);
  append(input, ProtocolLabels::bytes(ProtocolLabels::transcriptLabel));
  append(input, clientStatic);
  append(input, clientEphemeral);
  append(input, hostStatic);
  append(input, hostEphemeral);
  return crypto::sha256(input);
}

std::optional<Keys> derive(ByteView clientStatic, ByteView clientEphemeral, ByteView hostStatic,
                           ByteView hostEphemeral, const crypto::Key32& staticPrivate,
                           const crypto::Key32& ephemeralPrivate, bool isClient) {
  for (ByteView key : {clientStatic, clientEphemeral, hostStatic, hostEphemeral}) {
    if (key.size() != publicKeySize) return std::nullopt;
  }
  const ByteView peerStatic = isClient ? hostStatic : clientStatic;
  const ByteView peerEphemeral = isClient ? hostEphemeral : clientEphemeral;

  // Both ends reach the same three secrets: ephemeral-ephemeral, client static with host
  // ephemeral, client ephemeral with host static.
  const auto ee = crypto::x25519(ephemeralPrivate, peerEphemeral);
  const auto clientStaticHostEphemeral =
      isClient ? crypto::x25519(staticPrivate, peerEphemeral) : crypto::x25519(ephemeralPrivate, peerStatic);
  const auto clientEphemeralHostStatic =
      isClient ? crypto::x25519(ephemeralPrivate, peerStatic) : crypto::x25519(staticPrivate, peerEphemeral);
  if (!ee || !clientStaticHostEphemeral || !clientEphemeralHostStatic) return std::nullopt;

  Bytes material;
  material.reserve(3 * publicKeySize);
  append(material, crypto::view(*ee));
  append(material, crypto::view(*clientStaticHostEphemeral));
  append(material, crypto::view(*clientEphemeralHostStatic));

  Keys keys;
  keys.transcript = transcript(clientStatic, clientEphemeral, hostStatic, hostEphemeral);
  const Bytes output = crypto::hkdfSha256(material, ProtocolLabels::bytes(ProtocolLabels::handshakeSalt),
                                          crypto::view(keys.transcript), outputSize);
  std::copy_n(output.begin(), keys.clientToHost.size(), keys.clientToHost.begin());
  std::copy_n(output.begin() + static_cast<std::ptrdiff_t>(keys.clientToHost.size()),
              keys.hostToClient.size(), keys.hostToClient.begin());
  return keys;
}

}  // namespace halvorn::KeySchedule
