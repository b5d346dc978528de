#pragma once
// One datagram-sized piece of an encoded frame, or the XOR parity over one group of pieces.

#include <cstdint>
#include <optional>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/HostClock.h"

namespace halvorn {

struct VideoPacket {
  std::uint32_t frame = 0;  // the frame's number
  // Data packet: position of the piece in the frame payload (below `count`).
  // Parity packet: its parity group (below `fecGroups`).
  std::uint16_t index = 0;
  std::uint16_t count = 0;  // data packets of the frame, parity not counted
  bool isKeyframe = false;
  HostTime captureTime = 0;
  // Data: at most 1144 bytes of the frame payload. Parity: the group's parity payload.
  Bytes payload{};
  std::uint8_t fecGroups = 0;  // parity groups (= parity packets) of the frame
  bool isParity = false;
  bool isRetransmission = false;  // resent in answer to a request
  bool isReference = false;
  std::optional<std::uint32_t> refreshBase{};  // never on a keyframe
  bool inBands = false;                        // the frame payload has the banded layout

  friend bool operator==(const VideoPacket&, const VideoPacket&) = default;
};

}  // namespace halvorn
