#include "HalvornHostKit/encode/BandRateControl.h"

#include <algorithm>
#include <cmath>

namespace halvorn {

namespace {
constexpr double qpPerDoubling = 6;  // HEVC halves the bits roughly every 6 quantizer steps
constexpr double gain = 0.5;         // share of a miss corrected at the next frame
// Quantizer steps one frame may move, so a busy picture does not swing the rate; a frame
// far under its budget (a screen gone still, a small change) may move finer faster, as
// coding the next one better at once wastes nothing.
constexpr double maxStep = 4;
constexpr double farUnderStep = 10;
constexpr double farUnder = -3;       // log2 of size over budget: an eighth of it or less
constexpr double keyframeOffset = 3;  // keyframes are coded a little coarser than the frames around them
constexpr double payBackSeconds = 0.5;
constexpr double referenceBitsPerPixel = 0.1;
constexpr double referenceQp = 30;
// Submission times jitter: a frame counts at least a quarter of the expected interval.
constexpr double minIntervalShare = 0.25;
}  // namespace

BandRateControl::BandRateControl(BandRate rate, int framesPerSecond, int pixelsPerFrame) {
  setRate(rate, framesPerSecond);
  const double bitsPerPixel = target_ * 8 / std::max(pixelsPerFrame, 1);
  qp_ = std::clamp(referenceQp - qpPerDoubling * std::log2(bitsPerPixel / referenceBitsPerPixel), 18.0, 45.0);
}

void BandRateControl::setRate(BandRate rate, int framesPerSecond) {
  framesPerSecond_ = std::max(framesPerSecond, 1);
  bytesPerSecond_ = std::max(1.0, static_cast<double>(rate.averageBitsPerSecond) / 8);
  target_ = std::max(1.0, bytesPerSecond_ / framesPerSecond_);
  debt_ = std::max(debt_, -target_);
}

double BandRateControl::budget(std::optional<double> secondsSincePrevious) const {
  const double interval = 1.0 / framesPerSecond_;
  if (!secondsSincePrevious || !std::isfinite(*secondsSincePrevious)) return target_;
  const double seconds =
      std::clamp(*secondsSincePrevious, interval * minIntervalShare, std::max(interval, maxBudgetSeconds));
  return std::max(1.0, bytesPerSecond_ * seconds);
}

int BandRateControl::nextQp(bool keyframe) const {
  const double qp = keyframe ? qp_ + keyframeOffset : qp_;
  return static_cast<int>(std::lround(std::clamp<double>(qp, minQp, maxQp)));
}

void BandRateControl::frameCoded(std::size_t bytes, bool keyframe,
                                 std::optional<double> secondsSincePrevious) {
  const double size = std::max<double>(static_cast<double>(bytes), 1);
  const double allowed = budget(secondsSincePrevious);
  if (!keyframe) {
    const double payBackFrames = std::max(1.0, framesPerSecond_ * payBackSeconds);
    const double effective = std::max(allowed / 4, allowed - debt_ / payBackFrames);
    const double miss = std::log2(size / effective);
    const double lowest = miss <= farUnder ? -farUnderStep : -maxStep;
    qp_ = std::clamp(qp_ + std::clamp(gain * qpPerDoubling * miss, lowest, maxStep), double{minQp},
                     double{maxQp});
  }
  debt_ = std::max(debt_ + size - allowed, -target_);
}

}  // namespace halvorn
