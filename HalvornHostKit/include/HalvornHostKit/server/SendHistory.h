#pragma once
// The host's record of sent video packets, for retransmission. Ordinary frames are kept in a
// window bounded by count and bytes; keyframes and refresh frames also in a small store of
// their own that outlives the window, because a client that lost one cannot decode anything
// until it has it.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/wire/VideoPacket.h"

namespace halvorn {

class SendHistory {
 public:
  static constexpr std::size_t largestFrameCount = 90;
  static constexpr std::size_t largestPayloadBytes = 12'000'000;
  static constexpr std::size_t largestKeptKeyframes = 4;
  static constexpr HostTime keyframeLifetime = 2'500'000'000ULL;

  struct Entry {
    HostTime at = 0;
    std::vector<VideoPacket> packets;  // data packets only, in index order
  };

  // `keep`: a keyframe or refresh frame, also held apart.
  void record(std::uint32_t number, std::vector<VideoPacket> packets, bool keep, HostTime now);
  // The frame while it is still worth resending: younger than 2.5 s when kept apart, younger
  // than the ordinary retransmit lifetime otherwise.
  const Entry* lookup(std::uint32_t number, HostTime now) const;
  void clear();

  std::size_t payloadBytes() const { return sentBytes_; }
  std::size_t frameCount() const { return sentFrames_.size(); }
  std::size_t keptKeyframeCount() const { return sentKeyframes_.size(); }

 private:
  static std::size_t payloadSum(const std::vector<VideoPacket>& packets);

  std::map<std::uint32_t, Entry> sentFrames_;
  std::map<std::uint32_t, Entry> sentKeyframes_;
  std::deque<std::uint32_t> sentOrder_;
  std::size_t sentBytes_ = 0;
};

}  // namespace halvorn
