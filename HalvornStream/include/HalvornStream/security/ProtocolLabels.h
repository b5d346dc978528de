#pragma once
// Fixed byte strings that host and client must hold identically. They are built into both
// programs and never sent: two ends whose strings differ derive different keys, commitments
// and codes, so no connection between them opens. docs/protocol.md lists their exact bytes.

#include <string_view>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::ProtocolLabels {

// HKDF salt of every connection's key derivation (8 ASCII bytes).
constexpr std::string_view handshakeSalt = "halvorn2";
// First input of the handshake transcript hash (19 ASCII bytes).
constexpr std::string_view transcriptLabel = "halvorn handshake 2";
// First input of the host's commitment to its pairing nonce (12 ASCII bytes).
constexpr std::string_view commitmentLabel = "halv commit2";
// First input of the pairing-code hash (9 ASCII bytes).
constexpr std::string_view codeLabel = "halv code";

static_assert(handshakeSalt.size() == 8);
static_assert(transcriptLabel.size() == 19);
static_assert(commitmentLabel.size() == 12);
static_assert(codeLabel.size() == 9);

inline ByteView bytes(std::string_view label) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
}

}  // namespace halvorn::ProtocolLabels
