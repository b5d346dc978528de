#pragma once
// Constants that both ends of the stream share, and the host clock they stamp times with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "HalvornStream/base/HostClock.h"

namespace halvorn::StreamProtocol {

constexpr std::uint16_t port = 5960;
constexpr std::string_view bonjourType = "_zelto._udp";
// Third byte of every envelope header and every stream-message header.
constexpr std::uint8_t version = 2;
// "ZE": the first two bytes of every envelope and every stream message.
constexpr std::array<std::uint8_t, 2> magic = {0x5A, 0x45};

// Largest datagram the stream produces.
constexpr std::size_t maxDatagram = 1200;
// Most packet indices one `retransmit` message carries.
constexpr std::size_t maxRetransmitIndices = 500;
// How long an ordinary video packet is still resent on request.
constexpr double retransmitLifetime = 0.5;
constexpr HostTime retransmitLifetimeHostTime = secondsToHostTime(retransmitLifetime);
// Bytes of a `video` message before its optional refresh base: message header + packet header.
constexpr std::size_t videoHeaderSize = 22;
// Piece size of file and clipboard-image transfers.
constexpr std::size_t transferPieceSize = 1100;
// Payload bytes of one video packet.
constexpr std::size_t maxVideoPayload = 1144;

// The pieces of the datagram budget that `maxVideoPayload` is derived from.
constexpr std::size_t envelopeHeaderSize = 4;
constexpr std::size_t messageHeaderSize = 4;
constexpr std::size_t sealOverhead = 8 + 16;  // send counter + Poly1305 tag
constexpr std::size_t refreshBaseSize = 4;
constexpr std::size_t parityLengthSize = 2;
static_assert(envelopeHeaderSize + sealOverhead + videoHeaderSize + refreshBaseSize + parityLengthSize +
                  maxVideoPayload ==
              maxDatagram);

// The host clock in nanoseconds (CLOCK_MONOTONIC through SystemClock); never goes backwards.
HostTime now();

}  // namespace halvorn::StreamProtocol
