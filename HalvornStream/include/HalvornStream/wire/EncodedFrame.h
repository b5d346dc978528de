#pragma once
// One encoded video frame, its frame payload (plain or banded layout) and its cutting into
// video packets with interleaved XOR parity.
//
// Plain payload: parameter-set count (1), then per set its length (2) and bytes, then `data`.
// Banded payload: part count (1, 1..4), then per part: flags (1, bit 0 = keyframe), the
// part's parameter-set block as above, data length (4), data. Integers are big-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/wire/StreamProtocol.h"
#include "HalvornStream/wire/VideoPacket.h"

namespace halvorn {

struct EncodedFrame {
  // One horizontal band of a banded frame.
  struct Part {
    bool isKeyframe = false;
    std::vector<Bytes> parameterSets{};  // bare NAL units, present with the band's keyframes
    Bytes data{};                        // 4-byte length-prefixed NAL units

    // Stands for a band that produced no picture; the client keeps its previous picture.
    static Part unchanged() { return Part{}; }
    bool isUnchanged() const { return data.empty(); }

    friend bool operator==(const Part&, const Part&) = default;
  };

  // Most parts a frame payload may carry.
  static constexpr std::size_t maxParts = 4;
  // Most payload bytes one data packet carries.
  static constexpr std::size_t maxPacketPayload = StreamProtocol::maxVideoPayload;
  // The packet count is 16 bits wide and the group count 8 bits.
  static constexpr std::size_t maxPackets = 65535;
  static constexpr std::size_t maxPayload = maxPackets * maxPacketPayload;
  static constexpr std::size_t maxParityGroups = 255;

  std::uint32_t number = 0;  // wire frame number, wrapping
  bool isKeyframe = false;
  HostTime captureTime = 0;
  std::vector<Bytes> parameterSets{};          // with a keyframe; always empty in a banded frame
  Bytes data{};                                // empty in a banded frame
  bool isReference = false;                    // kept by the encoder as a long-term reference
  std::optional<std::uint32_t> refreshBase{};  // reference a refresh frame is coded against
  std::optional<std::vector<Part>> parts{};    // present exactly when the frame is banded

  // The frame payload in the layout that `parts` selects. Empty (never a valid payload)
  // when the frame exceeds what the layout can express: more than 255 parameter sets or
  // parts, a set above 65,535 bytes, or band data of 2^32 bytes or more.
  Bytes payload() const;

  // Data packets in index order, then one parity packet per group. Group count is
  // ceil(count / dataPerParity), at most 255, none when dataPerParity <= 0. Empty when the
  // payload cannot be written or needs more than 65,535 packets.
  std::vector<VideoPacket> packets(int dataPerParity) const;

  // Rebuilds a frame from a reassembled payload and its packets' header fields; nothing
  // when the payload breaks the layout that `inBands` selects.
  static std::optional<EncodedFrame> fromPayload(std::uint32_t number, bool isKeyframe, HostTime captureTime,
                                                 ByteView payload, bool isReference,
                                                 std::optional<std::uint32_t> refreshBase, bool inBands);

  // One decodable frame per band, top first; nothing in the place of an unchanged band.
  // A plain frame gives itself.
  std::vector<std::optional<EncodedFrame>> bandFrames() const;

  friend bool operator==(const EncodedFrame&, const EncodedFrame&) = default;
};

// Parity payload of a group: XOR of the members' lengths (2 bytes), then the byte-wise XOR
// of the members, each padded with zeros to the longest. Members must be below 64 KiB.
Bytes parity(std::span<const ByteView> members);

// The missing member of a group, given its parity payload and all other members; nothing
// when the parity payload is too short or names a length its buffer cannot hold.
std::optional<Bytes> recoverPacket(ByteView parityPayload, std::span<const ByteView> others);

}  // namespace halvorn
