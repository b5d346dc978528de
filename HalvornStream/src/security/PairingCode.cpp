#include "HalvornStream/security/PairingCode.h"

#include <cstdio>

#include "HalvornStream/security/ProtocolLabels.h"

namespace halvorn::PairingCode {

namespace {
constexpr std::uint32_t codeModulus = 1'000'000;
}

crypto::Digest commitment(ByteView hostNonce, ByteView transcript) {
  Bytes input;
  append(input, ProtocolLabels::bytes(ProtocolLabels::commitmentLabel));
  append(input, hostNonce);
  append(input, transcript);
  return crypto::sha256(input);
}

std::string code(ByteView transcript, ByteView clientNonce, ByteView hostNonce) {
  Bytes input;
  append(input, ProtocolLabels::bytes(ProtocolLabels::codeLabel));
  append(input, transcript);
  append(input, clientNonce);
  append(input, hostNonce);
  const crypto::Digest d = crypto::sha256(input);
  const std::uint32_t v = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                          (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
  return formatted(v % codeModulus);
}

std::string formatted(std::uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%03u %03u", (n % codeModulus) / 1000, n % 1000);
  return text;
}

Nonce randomNonce() {
  Nonce nonce{};
  crypto::fillRandom(nonce);
  return nonce;
}

}  // namespace halvorn::PairingCode
