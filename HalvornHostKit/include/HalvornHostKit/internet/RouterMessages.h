#pragma once
// The NAT-PMP (RFC 6886) and PCP (RFC 6887) messages the port mapper exchanges with the
// gateway on port 5351. Replies come from the network: every check is on the reply's bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::RouterMessages {

constexpr std::size_t natPmpAddressReplySize = 12;
constexpr std::size_t natPmpMapReplySize = 16;
constexpr std::size_t pcpSize = 60;

using Nonce = std::array<std::uint8_t, 12>;

struct Granted {
  std::string externalAddress;  // empty for NAT-PMP's mapping reply (it comes from the address reply)
  std::uint16_t externalPort = 0;
  std::uint32_t lifetime = 0;
  bool operator==(const Granted&) const = default;
};

Bytes natPmpAddressRequest();
// The external address of a successful reply (version 0, opcode 128, result 0).
std::optional<std::string> parseNatPmpAddressReply(ByteView reply);
Bytes natPmpMapRequest(std::uint16_t internalPort, std::uint16_t suggestedPort, std::uint32_t lifetime);
// Port and lifetime of a successful UDP mapping reply (version 0, opcode 129, result 0).
std::optional<Granted> parseNatPmpMapReply(ByteView reply);

// A MAP request for UDP from `client` (4 bytes), nothing when it is not 4 bytes.
std::optional<Bytes> pcpMapRequest(ByteView client, const Nonce& nonce, std::uint16_t internalPort,
                                   std::uint16_t suggestedPort, std::uint32_t lifetime);
// A successful MAP response (version 2, opcode 0x81, result 0) that answers our request: the
// same nonce, UDP, our internal port, and an IPv4-mapped assigned address.
std::optional<Granted> parsePcpMapReply(ByteView reply, const Nonce& nonce, std::uint16_t internalPort);

}  // namespace halvorn::RouterMessages
