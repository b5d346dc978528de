#pragma once
// Per-frame rate control for a session that codes each picture at a quantizer it is given:
// each frame may spend the average rate over the time since the frame before it, so the
// rate holds whether pictures come at the expected frame rate or more rarely; the quantizer
// follows how far the last frames missed that, and overspending is paid back within half a
// second. Unspent bytes are not saved up beyond one frame, so a still screen does not bank a
// burst, but a picture coded again after a pause (a still screen's refinement) may spend
// what the pause left, which lets it come out sharper.

#include <cstddef>
#include <optional>

#include "HalvornHostKit/encode/BandSession.h"

namespace halvorn {

class BandRateControl {
 public:
  static constexpr int minQp = 12;
  static constexpr int maxQp = 51;
  // The longest pause a frame's budget counts, so the first picture after a long still
  // period is not allowed a burst.
  static constexpr double maxBudgetSeconds = 0.25;

  BandRateControl(BandRate rate, int framesPerSecond, int pixelsPerFrame);

  void setRate(BandRate rate, int framesPerSecond);
  // The quantizer for the next frame.
  int nextQp(bool keyframe) const;
  // The size of the frame just coded with nextQp(keyframe), and the seconds since the frame
  // before it was submitted; none means one frame interval at the expected frame rate.
  void frameCoded(std::size_t bytes, bool keyframe,
                  std::optional<double> secondsSincePrevious = std::nullopt);

  // Bytes per frame at the average rate and the expected frame rate.
  double targetBytes() const { return target_; }

 private:
  double budget(std::optional<double> secondsSincePrevious) const;

  double target_ = 1;  // bytes per frame at the average rate
  double bytesPerSecond_ = 1;
  int framesPerSecond_ = 60;
  double qp_ = 30;
  double debt_ = 0;  // bytes spent above the average so far
};

}  // namespace halvorn
