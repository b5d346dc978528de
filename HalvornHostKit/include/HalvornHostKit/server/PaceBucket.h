#pragma once
// The token bucket that spreads video packets over time at a rate tied to the encoder's bit
// rate, and the small send-rate window that holds ordinary frames back when the network
// falls behind. Times are host-clock nanoseconds; sizes bytes.

#include <cstdint>
#include <deque>
#include <optional>

#include "HalvornStream/base/HostClock.h"

namespace halvorn {

class PaceBucket {
 public:
  static constexpr double rateWithoutEncoder = 375'000;    // bytes per second
  static constexpr double smallestRefillRate = 3'125'000;  // bytes per second
  static constexpr double smallestCap = 64'000;            // bytes
  static constexpr double shortestWait = 0.0005;           // seconds

  struct Parameters {
    double rate;        // the encoder's rate, bytes per second
    double refillRate;  // bytes per second
    double cap;         // bytes: four frames at 60 frames per second
  };
  static Parameters parameters(std::optional<std::uint32_t> kbps);

  // Refills for the time since the last refill and returns the refill rate. The first
  // refill, or one after the clock went back, fills the bucket.
  double refill(HostTime now, std::optional<std::uint32_t> kbps);
  void spend(double bytes) { tokens_ -= bytes; }
  double tokens() const { return tokens_; }
  // How long until the bucket holds one byte again, never below half a millisecond.
  HostTime waitForOneByte(double refillRate) const;

 private:
  double tokens_ = 0;
  HostTime refilled_ = 0;
};

// Bytes of video sent in the last half second, against what the encoder may send in that time.
class SendBudget {
 public:
  static constexpr HostTime span = 500'000'000ULL;
  static constexpr double allowance = 1.15;
  static constexpr std::uint64_t allowancePercent = 115;

  void add(HostTime at, std::uint64_t bytes) { sends_.push_back({at, bytes}); }
  // Forgets sends older than the span and tells whether the rest exceed the budget.
  bool overBudget(HostTime now, std::uint32_t kbps);
  void clear() { sends_.clear(); }

 private:
  struct Send {
    HostTime at;
    std::uint64_t bytes;
  };
  std::deque<Send> sends_;
};

}  // namespace halvorn
