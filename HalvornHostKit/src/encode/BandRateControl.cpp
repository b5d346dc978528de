#include "HalvornHostKit/encode/BandRateControl.h"

#include <algorithm>
#include <cmath>

namespace halvorn {

namespace {
constexpr double qpPerDoubling = 6;  // HEVC halves the bits roughly every 6 quantizer steps
constexpr double gain = 0.5;         // share of a miss corrected at the next frame
// Quantizer steps one frame may move, so a busy picture does not swing the rate; a frame
// far under its budget after a pause (a screen gone still, a small change) may move finer
// faster, as coding the next one better at once wastes nothing.
constexpr double maxStep = 4;
constexpr double farUnderStep = 10;
constexpr double farUnder = -3;         // log2 of size over budget: an eighth of it or less
constexpr double pauseIntervals = 1.5;  // a frame this many intervals after the one before follows a pause
constexpr double keyframeOffset = 3;    // keyframes are coded a little coarser than the frames around them
constexpr double payBackSeconds = 0.5;
constexpr double referenceBitsPerPixel = 0.1;
constexpr double referenceQp = 30;
// Submission times jitter: a frame counts at least a quarter of the expected interval.
constexpr double minIntervalShare = 0.25;
constexpr double ceilingSpan = 1;  // seconds
// A frame takes at most this share of what the last second left under the ceiling, so an
// estimate of its detail that is off by up to twice still fits.
constexpr double headroomShare = 0.5;
// The busiest detail counts half as much every this many seconds.
constexpr double peakHalfLife = 2;
// No picture between keyframes may take more than this many of its budgets at the busiest
// recent detail: the pacer sends that much at once, while a larger one holds every frame
// behind it for a few frames. Pictures that are easy to code (a scroll the motion search follows) would
// otherwise walk the quantizer down to its finest, and the next hard one (a torn capture, a
// new window) come out many times the rate.
constexpr double largestFrameBudgets = 8;
}  // namespace

BandRateControl::BandRateControl(BandRate rate, int framesPerSecond, int pixelsPerFrame) {
  setRate(rate, framesPerSecond);
  const double bitsPerPixel = target_ * 8 / std::max(pixelsPerFrame, 1);
  qp_ = std::clamp(referenceQp - qpPerDoubling * std::log2(bitsPerPixel / referenceBitsPerPixel), 18.0, 45.0);
}

void BandRateControl::setRate(BandRate rate, int framesPerSecond) {
  framesPerSecond_ = std::max(framesPerSecond, 1);
  bytesPerSecond_ = std::max(1.0, static_cast<double>(rate.averageBitsPerSecond) / 8);
  ceiling_ = static_cast<double>(std::max<std::int64_t>(rate.bytesPerSecondLimit, 0));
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

double BandRateControl::step(std::optional<double> secondsSincePrevious) const {
  const double interval = 1.0 / framesPerSecond_;
  if (!secondsSincePrevious || !std::isfinite(*secondsSincePrevious)) return interval;
  return std::max(*secondsSincePrevious, interval * minIntervalShare);
}

double BandRateControl::peakAt(const Peak& peak, double at) const {
  return peak.bytes * std::exp2(-std::max(0.0, at - peak.at) / peakHalfLife);
}

double BandRateControl::ceilingQp(bool keyframe, double at) const {
  if (ceiling_ <= 0) return minQp;
  // A keyframe without one of its own to go by is judged by the frames around it.
  const double detail =
      keyframe && keyframePeak_.bytes > 0 ? peakAt(keyframePeak_, at) : peakAt(framePeak_, at);
  if (detail <= 0) return minQp;
  // What the last second spent stays within the ceiling for as long as each frame takes at
  // most a share of what is left: the frames after it judge the seconds they end by
  // themselves. Reserving room for them at a cost modelled from this detail would overrate
  // them (a picture that scrolls codes to a few hundred bytes at any quantizer) and hold
  // every picture after a very detailed one at the coarsest quantizer for seconds.
  double spent = 0;
  for (const auto& s : lastSecond_) {
    if (s.at > at - ceilingSpan) spent += s.bytes;
  }
  const double headroom = (ceiling_ - spent) * headroomShare;
  if (headroom < 1) return maxQp;
  return referenceQp + qpPerDoubling * std::log2(detail / headroom);
}

double BandRateControl::burstQp(bool keyframe, std::optional<double> secondsSincePrevious, double at) const {
  if (keyframe) return minQp;
  const double detail = peakAt(framePeak_, at);
  if (detail <= 0) return minQp;
  return referenceQp +
         qpPerDoubling * std::log2(detail / (budget(secondsSincePrevious) * largestFrameBudgets));
}

int BandRateControl::nextQp(bool keyframe, std::optional<double> secondsSincePrevious) const {
  const double qp = std::round(keyframe ? qp_ + keyframeOffset : qp_);
  const double at = clock_ + step(secondsSincePrevious);
  // Rounded up: a quantizer half a step finer would already spend 6 % more.
  const double floor =
      std::ceil(std::max(ceilingQp(keyframe, at), burstQp(keyframe, secondsSincePrevious, at)));
  return static_cast<int>(std::clamp<double>(std::max(qp, floor), minQp, maxQp));
}

void BandRateControl::frameCoded(std::size_t bytes, bool keyframe, std::optional<double> secondsSincePrevious,
                                 std::optional<int> codedQp) {
  const double usedQp = codedQp ? *codedQp : nextQp(keyframe, secondsSincePrevious);
  const double size = std::max<double>(static_cast<double>(bytes), 1);
  const double allowed = budget(secondsSincePrevious);

  clock_ += step(secondsSincePrevious);
  lastSecond_.push_back({clock_, size});
  while (!lastSecond_.empty() && lastSecond_.front().at <= clock_ - ceilingSpan) lastSecond_.pop_front();
  Peak& peak = keyframe ? keyframePeak_ : framePeak_;
  const double detail = size * std::exp2((usedQp - referenceQp) / qpPerDoubling);
  if (detail >= peakAt(peak, clock_)) peak = Peak{detail, clock_};

  if (!keyframe) {
    const double payBackFrames = std::max(1.0, framesPerSecond_ * payBackSeconds);
    const double effective = std::max(allowed / 4, allowed - debt_ / payBackFrames);
    const double miss = std::log2(size / effective);
    // Only after a pause: pictures far under their budget at the frame rate are easy ones
    // of a busy screen (a scroll the motion search follows), and walking the quantizer down
    // on them makes the next hard one a burst.
    const bool paused = secondsSincePrevious && *secondsSincePrevious > pauseIntervals / framesPerSecond_;
    const double lowest = miss <= farUnder && paused ? -farUnderStep : -maxStep;
    // From the quantizer the frame was coded at: the ceiling may have held it coarser.
    const double base = usedQp > static_cast<double>(std::lround(qp_)) ? usedQp : qp_;
    qp_ = std::clamp(base + std::clamp(gain * qpPerDoubling * miss, lowest, maxStep), double{minQp},
                     double{maxQp});
  }
  debt_ = std::max(debt_ + size - allowed, -target_);
}

}  // namespace halvorn
