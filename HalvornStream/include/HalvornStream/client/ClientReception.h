#pragma once
// The stream client's view of reception: per-frame latency against the host's clock, the
// round trip and clock mapping from pongs, the rate limit on keyframe asks, the reports that
// go to the host ten times a second, and the once-a-second statistics. Holds no network
// state; the stream client feeds it on its queue. Times are device host-clock nanoseconds.

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/wire/EncodedFrame.h"
#include "HalvornStream/wire/StreamMessage.h"

namespace halvorn {

// The frame assembler's running counters, as the report needs them.
struct ReceptionCounters {
  std::uint32_t framesDelivered = 0;
  std::uint32_t framesLost = 0;
  std::int64_t bytesReceived = 0;
  std::uint32_t packetsExpected = 0;
  std::uint32_t packetsMissing = 0;
  std::uint32_t packetsRecovered = 0;
};

struct StreamStatistics {
  double fps = 0;
  double megabitsPerSecond = 0;
  std::uint32_t framesLost = 0;
  std::optional<double> networkLatencyMs;
  std::optional<double> roundTripMs;
  std::uint32_t hostKbps = 0;
  std::uint32_t packetsRecovered = 0;

  friend bool operator==(const StreamStatistics&, const StreamStatistics&) = default;
};

class ClientReception {
 public:
  static constexpr std::size_t largestFirstPacketEntries = 256;
  static constexpr HostTime latencyHistorySpan = 10 * nanosecondsPerSecond;

  explicit ClientReception(HostTime now) : lastReportAt_(now), windowStart_(now) {}

  // A video packet of `frame` with `payloadSize` payload bytes arrived.
  void notePacket(std::uint32_t frame, std::size_t payloadSize, HostTime now);
  // A finished frame left the assembler.
  void noteFrame(const EncodedFrame& frame, HostTime now);

  // Whether a keyframe ask may go out now; `assemblerWantsKeyframe` is the assembler's wish.
  bool shouldAskKeyframe(bool assemblerWantsKeyframe, HostTime now) const;
  // The next report; moves the baselines on. `canStartFromRefresh` is the assembler's.
  StreamMessage::Report makeReport(const ReceptionCounters& counters, bool assemblerWantsKeyframe,
                                   bool canStartFromRefresh, HostTime now);
  // The extra delay queues add, in ms; empties the per-report delays.
  std::optional<std::uint16_t> queueDelay(HostTime now);

  void pong(std::uint64_t echo, std::uint64_t hostTime, std::uint32_t kbps, HostTime now);
  void config(std::uint32_t kbps) { hostKbps_ = kbps; }

  // The same instant on the host's clock; nothing before the first usable pong or when the
  // sum leaves the signed 64-bit range. Thread-safe.
  std::optional<std::uint64_t> hostTimeForLocal(std::uint64_t local) const;

  // At most once a second: the window's statistics, and a new window.
  std::optional<StreamStatistics> statisticsTick(const ReceptionCounters& counters, HostTime now);

  // A new assembler starts its counters at zero.
  void restartCounters();

  std::optional<std::uint64_t> lastRoundTrip() const { return lastRoundTrip_; }
  std::uint32_t hostKbps() const { return hostKbps_; }
  std::uint64_t totalVideoBytes() const { return totalVideoBytes_; }

 private:
  struct KeyframeAsk {
    HostTime at;
    std::uint64_t clientTime;
    bool heard;
  };
  std::optional<HostTime> hostNow(HostTime local) const;

  std::uint32_t hostKbps_ = 0;
  std::optional<std::uint64_t> lastRoundTrip_;
  std::uint64_t bestRoundTrip_ = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::int64_t noOffset = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> clockOffset_{noOffset};
  std::optional<KeyframeAsk> keyframeAsk_;
  ReceptionCounters reported_;
  HostTime lastReportAt_;
  std::uint64_t totalVideoBytes_ = 0;
  std::map<std::uint32_t, std::uint64_t> firstPacketAt_;
  std::vector<double> reportLatency_;
  std::deque<std::pair<HostTime, double>> latencyHistory_;
  HostTime windowStart_;
  std::uint64_t windowFrames_ = 0;
  std::uint64_t windowBytes_ = 0;
  std::vector<double> windowLatency_;
};

}  // namespace halvorn
