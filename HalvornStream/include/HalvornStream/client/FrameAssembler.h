#pragma once
// The client's reassembly of video packets into encoded frames, handed out strictly in frame
// order. Rebuilds a lost data packet from its group's parity, remembers frames that later
// packets skipped over, gives up on frames that are overdue and restarts at the next frame
// decoding can start from (a keyframe, or a refresh against the keyframe the decoder has).
// Also decides when to ask for retransmissions and whether a keyframe is needed, and keeps
// the reception counters of the client's reports.
//
// Not thread-safe: the owner calls everything on its own serial queue. Times are host-clock
// nanoseconds; durations that the owner measures (round trip) are seconds.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/wire/EncodedFrame.h"
#include "HalvornStream/wire/VideoPacket.h"

namespace halvorn {

class FrameAssembler {
 public:
  // One `retransmit` to send: the frame and its missing data packets; no indices asks for
  // the whole frame.
  struct RetransmissionRequest {
    std::uint32_t frame = 0;
    std::vector<std::uint16_t> indices{};
    friend bool operator==(const RetransmissionRequest&, const RetransmissionRequest&) = default;
  };

  // Most frames assembled at once, and the payload bytes they may hold together and singly.
  static constexpr std::size_t maxPartialFrames = 90;
  static constexpr std::int64_t maxStoredBytes = 48 * 1024 * 1024;
  static constexpr std::int64_t maxFrameBytes = 16 * 1024 * 1024;
  // Packets this far ahead of the frame expected next are refused, unless keyframes.
  static constexpr std::int32_t maxFramesAhead = 1024;
  // Most data packets a frame may claim: more could never fit in `maxFrameBytes`.
  static constexpr std::size_t maxFramePackets = (maxFrameBytes - 1) / EncodedFrame::maxPacketPayload + 1;

  FrameAssembler() = default;

  // Stores one packet; returns the frames that became deliverable, in frame order.
  std::vector<EncodedFrame> add(const VideoPacket& packet, HostTime now);
  // Gives up on what has waited too long; returns the frames this releases.
  std::vector<EncodedFrame> expire(HostTime now);

  // The requests to send now; they are recorded as sent.
  std::vector<RetransmissionRequest> retransmissionRequests(HostTime now);
  // The earliest time at which `retransmissionRequests` would return something, plus 1 ms.
  std::optional<HostTime> nextRequestTime() const;
  // A keyframe is needed and none is on its way.
  bool wantsKeyframe(HostTime now) const;

  double patience() const { return patience_; }
  double roundTrip() const { return roundTrip_; }
  void setRoundTrip(double seconds) { roundTrip_ = seconds; }
  bool needsKeyframe() const { return needsKeyframe_; }
  // A refresh frame could restart decoding now.
  bool canStartFromRefresh() const { return decodingFrom_.has_value(); }
  std::size_t pendingFrames() const { return partial_.size(); }

  std::uint32_t framesLost() const { return framesLost_; }
  std::uint32_t framesDelivered() const { return framesDelivered_; }
  std::int64_t bytesReceived() const { return bytesReceived_; }
  std::uint32_t packetsExpected() const { return packetsExpected_; }
  std::uint32_t packetsMissing() const { return packetsMissing_; }
  std::uint32_t packetsRecovered() const { return packetsRecovered_; }
  std::uint32_t packetsRequested() const { return packetsRequested_; }

 private:
  // Data packet indices as sorted, disjoint half-open runs, so that memory follows what
  // was asked for rather than the frame's claimed packet count.
  class IndexRuns {
   public:
    void insert(std::uint32_t begin, std::uint32_t end);
    bool contains(std::uint32_t index) const;

   private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_;
  };

  struct Partial {
    std::uint16_t slotCount = 0;             // data packets of the frame (its `count`)
    std::map<std::uint16_t, Bytes> slots{};  // only the filled ones
    int recovered = 0;
    bool isKeyframe = false;
    bool isReference = false;
    std::optional<std::uint32_t> refreshBase{};
    bool inBands = false;
    HostTime captureTime = 0;
    int groups = 0;
    std::map<int, Bytes> parity{};
    std::int64_t bytes = 0;
    HostTime firstSeen = 0;
    HostTime lastPacket = 0;
    std::optional<HostTime> lastRequest{};
    int requests = 0;
    IndexRuns requested{};
    int retransmitted = 0;

    int received() const { return static_cast<int>(slots.size()); }
    bool complete() const { return slots.size() == slotCount; }
  };

  struct UnseenRequest {
    HostTime at = 0;
    int count = 0;
  };

  bool packetFitsItsHeader(const VideoPacket& packet) const;
  bool isStart(const Partial& frame) const;
  bool isStartPacket(const VideoPacket& packet) const;
  std::optional<std::uint32_t> oldestStartFrame() const;
  double waitLimit(bool startFrame) const;
  double requestSpacing() const;
  double gapAllowance(std::uint32_t frame) const;

  std::vector<EncodedFrame> deliverReady();
  void skipAhead();
  void discardFrames(std::optional<std::uint32_t> before, bool countLost);
  void dropFrame(std::uint32_t frame);
  void recoverGroup(int group, Partial& frame);
  void reset();

  std::map<std::uint32_t, Partial> partial_;
  std::int64_t storedBytes_ = 0;
  std::optional<std::uint32_t> next_;
  std::optional<std::uint32_t> newest_;
  std::optional<HostTime> lastPacketAt_;
  std::map<std::uint32_t, HostTime> unseenSince_;
  double patience_ = 1.0;
  std::map<std::uint32_t, UnseenRequest> unseenRequested_;
  double roundTrip_ = 0.05;
  bool needsKeyframe_ = true;
  std::optional<std::uint32_t> decodingFrom_;
  std::uint32_t framesLost_ = 0;
  std::uint32_t framesDelivered_ = 0;
  std::int64_t bytesReceived_ = 0;
  std::uint32_t packetsExpected_ = 0;
  std::uint32_t packetsMissing_ = 0;
  std::uint32_t packetsRecovered_ = 0;
  std::uint32_t packetsRequested_ = 0;
};

}  // namespace halvorn
