#include "HalvornHostKit/BandRateControl.h"

#include <algorithm>
#include <cmath>

namespace halvorn {

namespace {
constexpr double qpPerDoubling = 6;   // HEVC halves the bits roughly every 6 quantizer steps
constexpr double gain = 0.5;          // share of a miss corrected at the next frame
constexpr double maxStep = 4;         // quantizer steps one frame may move
constexpr double keyframeOffset = 3;  // keyframes are coded a little coarser than the frames around them
constexpr double payBackSeconds = 0.5;
constexpr double referenceBitsPerPixel = 0.1;
constexpr double referenceQp = 30;
}  // namespace

BandRateControl::BandRateControl(BandRate rate, int framesPerSecond, int pixelsPerFrame) {
  setRate(rate, framesPerSecond);
  const double bitsPerPixel = target_ * 8 / std::max(pixelsPerFrame, 1);
  qp_ = std::clamp(referenceQp - qpPerDoubling * std::log2(bitsPerPixel / referenceBitsPerPixel), 18.0, 45.0);
}

void BandRateControl::setRate(BandRate rate, int framesPerSecond) {
  framesPerSecond_ = std::max(framesPerSecond, 1);
  target_ = std::max(1.0, static_cast<double>(rate.averageBitsPerSecond) / 8 / framesPerSecond_);
  debt_ = std::max(debt_, -target_);
}

double BandRateControl::effectiveTarget() const {
  const double payBackFrames = std::max(1.0, framesPerSecond_ * payBackSeconds);
  return std::max(target_ / 4, target_ - debt_ / payBackFrames);
}

int BandRateControl::nextQp(bool keyframe) const {
  const double qp = keyframe ? qp_ + keyframeOffset : qp_;
  return static_cast<int>(std::lround(std::clamp<double>(qp, minQp, maxQp)));
}

void BandRateControl::frameCoded(std::size_t bytes, bool keyframe) {
  const double size = std::max<double>(static_cast<double>(bytes), 1);
  if (!keyframe) {
    const double miss = std::log2(size / effectiveTarget());
    qp_ = std::clamp(qp_ + std::clamp(gain * qpPerDoubling * miss, -maxStep, maxStep), double{minQp},
                     double{maxQp});
  }
  debt_ = std::max(debt_ + size - target_, -target_);
}

}  // namespace halvorn
