#include "HalvornStream/client/ClientReception.h"

#include <algorithm>
#include <cmath>

#include "HalvornStream/wire/StreamProtocol.h"

namespace halvorn {

namespace {
constexpr double nsPerMs = 1e6;
constexpr std::size_t largestDelayCount = 1000;  // a burst of frames cannot grow the lists without bound

double seconds(HostTime t) { return hostTimeToSeconds(t); }

void addDelay(std::vector<double>& delays, double ms) {
  if (delays.size() < largestDelayCount) delays.push_back(ms);
}
}  // namespace

std::optional<HostTime> ClientReception::hostNow(HostTime local) const {
  const auto offset = clockOffset_.load();
  if (offset == noOffset || local > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  std::int64_t sum = 0;
  if (__builtin_add_overflow(static_cast<std::int64_t>(local), offset, &sum) || sum < 0) return std::nullopt;
  return static_cast<std::uint64_t>(sum);
}

std::optional<std::uint64_t> ClientReception::hostTimeForLocal(std::uint64_t local) const {
  return hostNow(local);
}

void ClientReception::notePacket(std::uint32_t frame, std::size_t payloadSize, HostTime now) {
  if (!firstPacketAt_.contains(frame)) {
    if (firstPacketAt_.size() > largestFirstPacketEntries) firstPacketAt_.clear();
    firstPacketAt_[frame] = now;
  }
  const auto bytes = payloadSize + StreamProtocol::videoHeaderSize;
  windowBytes_ += bytes;
  totalVideoBytes_ += bytes;
}

void ClientReception::noteFrame(const EncodedFrame& frame, HostTime now) {
  ++windowFrames_;
  if (auto macNow = hostNow(now); macNow && frame.captureTime < *macNow) {
    addDelay(windowLatency_, static_cast<double>(*macNow - frame.captureTime) / nsPerMs);
  }
  if (auto first = firstPacketAt_.find(frame.number); first != firstPacketAt_.end()) {
    const auto arrived = hostNow(first->second);
    firstPacketAt_.erase(first);
    if (arrived && *arrived > frame.captureTime) {
      addDelay(reportLatency_, static_cast<double>(*arrived - frame.captureTime) / nsPerMs);
    }
  }
}

bool ClientReception::shouldAskKeyframe(bool assemblerWantsKeyframe, HostTime now) const {
  if (!assemblerWantsKeyframe) return false;
  if (!keyframeAsk_) return true;
  double interval = 0;
  if (keyframeAsk_->heard) {
    interval = lastRoundTrip_ ? std::max(2.5 * seconds(*lastRoundTrip_), 0.5) : 1.0;
  } else {
    const double roundTrip = lastRoundTrip_ ? seconds(*lastRoundTrip_) : 0.4;
    interval = std::max(1.5 * roundTrip + 0.02, 0.05);
  }
  // Compared in whole nanoseconds, so 0.62 s means 620 ms exactly.
  return now >= keyframeAsk_->at &&
         now - keyframeAsk_->at >= static_cast<HostTime>(std::llround(interval * 1e9));
}

std::optional<std::uint16_t> ClientReception::queueDelay(HostTime now) {
  if (reportLatency_.empty()) return std::nullopt;
  std::sort(reportLatency_.begin(), reportLatency_.end());
  const double median = reportLatency_[reportLatency_.size() / 2];
  reportLatency_.clear();
  latencyHistory_.emplace_back(now, median);
  while (!latencyHistory_.empty() && now - latencyHistory_.front().first > latencyHistorySpan) {
    latencyHistory_.pop_front();
  }
  std::vector<double> delays;
  delays.reserve(latencyHistory_.size());
  for (const auto& entry : latencyHistory_) delays.push_back(entry.second);
  std::sort(delays.begin(), delays.end());
  const double baseline = delays[delays.size() / 5];
  const double extra = std::round(std::max(0.0, median - baseline));
  return static_cast<std::uint16_t>(std::min(extra, 65535.0));
}

StreamMessage::Report ClientReception::makeReport(const ReceptionCounters& c, bool assemblerWantsKeyframe,
                                                  bool canStartFromRefresh, HostTime now) {
  const double elapsed = now >= lastReportAt_ ? seconds(now - lastReportAt_) : 0;
  const std::uint64_t clientTime = now;
  const bool ask = shouldAskKeyframe(assemblerWantsKeyframe, now);
  if (ask) keyframeAsk_ = KeyframeAsk{now, clientTime, false};
  const double bits =
      static_cast<double>(std::max<std::int64_t>(0, c.bytesReceived - reported_.bytesReceived)) * 8;
  const double kbps = std::trunc(bits / std::max(0.01, elapsed) / 1000);

  StreamMessage::Report report;
  report.clientTime = clientTime;
  report.lastFrame = 0;
  report.framesReceived = c.framesDelivered - reported_.framesDelivered;
  report.framesLost = c.framesLost - reported_.framesLost;
  report.packetsExpected = c.packetsExpected - reported_.packetsExpected;
  report.packetsMissing = c.packetsMissing - reported_.packetsMissing;
  report.wantsKeyframe = ask;
  report.receivedKbps = kbps > 0 ? static_cast<std::uint32_t>(std::min(kbps, 4294967295.0)) : 0;
  report.queueMs = queueDelay(now).value_or(0);
  report.receivedBytes = totalVideoBytes_;
  if (lastRoundTrip_) {
    report.roundTripMs =
        static_cast<std::uint16_t>(std::min<std::uint64_t>(*lastRoundTrip_ / 1'000'000, 65535));
  }
  report.setKeyframeOnly(lastRoundTrip_.has_value() && !canStartFromRefresh);

  reported_ = c;
  lastReportAt_ = now;
  return report;
}

void ClientReception::pong(std::uint64_t echo, std::uint64_t hostTime, std::uint32_t kbps, HostTime now) {
  hostKbps_ = kbps;
  if (keyframeAsk_ && keyframeAsk_->clientTime == echo) keyframeAsk_->heard = true;
  if (echo - 1 >= now) return;  // echo 0, or an echo from the future
  const std::uint64_t roundTrip = now - echo;
  lastRoundTrip_ = roundTrip;
  if (roundTrip > bestRoundTrip_) return;
  bestRoundTrip_ = roundTrip;
  if (static_cast<std::int64_t>(hostTime) < 0) return;
  const std::uint64_t midpoint = echo + roundTrip / 2;
  if (static_cast<std::int64_t>(midpoint) < 0) return;
  clockOffset_ = static_cast<std::int64_t>(hostTime) - static_cast<std::int64_t>(midpoint);
}

std::optional<StreamStatistics> ClientReception::statisticsTick(const ReceptionCounters& c, HostTime now) {
  if (now < windowStart_ || now - windowStart_ < nanosecondsPerSecond) return std::nullopt;
  const double elapsed = seconds(now - windowStart_);
  std::sort(windowLatency_.begin(), windowLatency_.end());
  StreamStatistics stats;
  stats.fps = static_cast<double>(windowFrames_) / elapsed;
  stats.megabitsPerSecond = static_cast<double>(windowBytes_) * 8 / elapsed / 1e6;
  stats.framesLost = c.framesLost;
  if (!windowLatency_.empty()) stats.networkLatencyMs = windowLatency_[windowLatency_.size() / 2];
  if (lastRoundTrip_) stats.roundTripMs = static_cast<double>(*lastRoundTrip_) / nsPerMs;
  stats.hostKbps = hostKbps_;
  stats.packetsRecovered = c.packetsRecovered;
  windowStart_ = now;
  windowFrames_ = 0;
  windowBytes_ = 0;
  windowLatency_.clear();
  return stats;
}

void ClientReception::restartCounters() { reported_ = ReceptionCounters{}; }

}  // namespace halvorn
