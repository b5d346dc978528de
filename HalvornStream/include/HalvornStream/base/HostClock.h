#pragma once
// The host clock: unsigned 64-bit nanoseconds of CLOCK_MONOTONIC. Every timer, capture
// time, report time and pacing time uses this one source, behind an injectable interface.

#include <atomic>
#include <cstdint>

namespace halvorn {

using HostTime = std::uint64_t;  // nanoseconds

constexpr HostTime nanosecondsPerSecond = 1'000'000'000ULL;
constexpr HostTime millisecondsToHostTime(std::uint64_t ms) { return ms * 1'000'000ULL; }
constexpr HostTime secondsToHostTime(double seconds) {
  return seconds <= 0 ? 0 : static_cast<HostTime>(seconds * 1e9);
}
constexpr double hostTimeToSeconds(HostTime t) { return static_cast<double>(t) / 1e9; }

class Clock {
 public:
  virtual ~Clock() = default;
  virtual HostTime now() const = 0;
};

// CLOCK_MONOTONIC; never goes backwards.
class SystemClock final : public Clock {
 public:
  HostTime now() const override;
  static const SystemClock& shared();
};

// A clock that tests move by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(HostTime start = 1'000'000'000ULL) : now_(start) {}
  HostTime now() const override { return now_.load(); }
  void advance(HostTime by) { now_ += by; }
  void set(HostTime to) { now_.store(to); }

 private:
  std::atomic<HostTime> now_;
};

}  // namespace halvorn
