#pragma once
// How a simulated link mistreats datagrams: loss, duplication, reordering and delay with
// jitter, drawn from a seeded generator so a run can be repeated.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "HalvornStream/base/HostClock.h"

namespace halvorn::testing {

struct Impairment {
  double loss = 0;       // share of datagrams dropped, 0 to 1
  double duplicate = 0;  // share delivered twice
  double reorder = 0;    // share held back by `reorderDelay` so later ones overtake them
  HostTime delay = 0;    // every datagram
  HostTime jitter = 0;   // plus a uniform extra of up to this
  HostTime reorderDelay = 5'000'000ULL;
  std::uint32_t seed = 1;

  // "loss=0.02,dup=0.01,reorder=0.05,delay=20ms,jitter=5ms,seed=7"; nothing when malformed.
  static std::optional<Impairment> parse(const std::string& text);
};

// Decides each datagram's fate: no entry (lost), or one or two delays after which it arrives.
class ImpairmentModel {
 public:
  explicit ImpairmentModel(const Impairment& impairment)
      : impairment_(impairment), random_(impairment.seed) {}
  std::vector<HostTime> fate();
  const Impairment& impairment() const { return impairment_; }

 private:
  bool chance(double share);
  HostTime delay();

  Impairment impairment_;
  std::mt19937_64 random_;
};

}  // namespace halvorn::testing
