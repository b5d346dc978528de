#pragma once
// Adapts the share of parity packets, honours keyframe wishes and steers the encoder's bit
// rate from the client's reports: slow start grows the rate by half per step until the client
// shows queueing; afterwards it grows by a tenth and backs off on loss, on a growing queue,
// and on a growing amount of data in flight.

#include <cstdint>
#include <deque>
#include <optional>

#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/wire/StreamMessage.h"

namespace halvorn {

class RateController {
 public:
  static constexpr std::uint32_t lowestKbps = 1000;

  // What the host knows beside the report.
  struct Context {
    HostTime now = 0;
    std::uint32_t kbps = 0;     // the encoder's current rate
    std::uint32_t maxKbps = 0;  // the client's ceiling
    std::uint64_t totalVideoSent = 0;
    std::uint64_t lastKeyframeBytes = 0;
    std::optional<HostTime> lastKeyframe;  // when a keyframe or refresh was last asked for
    bool clientRefreshes = false;
  };

  struct Decision {
    bool keyframeHonoured = false;  // wantsKeyframe or wantsRefresh below is to be set
    bool wantsKeyframe = false;
    bool wantsRefresh = false;
    std::optional<std::uint32_t> newKbps;  // give the encoder this rate
  };

  Decision handleReport(const StreamMessage::Report& report, const Context& context);

  // A new client starts in slow start, without a known limit, delivery samples or a report
  // clock of its own yet.
  void startClient();
  // Delivery samples no longer describe the link (the stream paused).
  void clearSamples() { inFlight_.clear(); }

  double missRate() const { return missRate_; }
  int dataPerParity() const { return dataPerParity_; }
  bool slowStart() const { return slowStart_; }

 private:
  struct Sample {
    HostTime at;
    std::int64_t inFlight;
    std::uint64_t received;
  };
  struct Limit {
    std::uint32_t kbps;
    HostTime at;
  };
  static bool olderThan(const std::optional<HostTime>& time, HostTime now, double seconds);

  double missRate_ = 0;
  int dataPerParity_ = 8;
  bool slowStart_ = true;
  std::optional<Limit> knownLimit_;
  std::optional<HostTime> lastDecrease_;
  std::optional<HostTime> lastIncrease_;
  int queueReports_ = 0;
  int shortfallSamples_ = 0;
  std::deque<Sample> inFlight_;
  std::uint64_t lastReportClientTime_ = 0;
};

}  // namespace halvorn
