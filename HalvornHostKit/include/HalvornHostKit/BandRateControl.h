#pragma once
// Per-frame rate control for a session that codes each picture at a quantizer it is given:
// each frame's quantizer follows how far the last frames missed their share of the average
// rate, and overspending is paid back within half a second. Unspent bytes are not saved up
// beyond one frame, so a still screen does not bank a burst.

#include <cstddef>

#include "HalvornHostKit/BandSession.h"

namespace halvorn {

class BandRateControl {
 public:
  static constexpr int minQp = 12;
  static constexpr int maxQp = 51;

  BandRateControl(BandRate rate, int framesPerSecond, int pixelsPerFrame);

  void setRate(BandRate rate, int framesPerSecond);
  // The quantizer for the next frame.
  int nextQp(bool keyframe) const;
  // The size of the frame just coded with nextQp(keyframe).
  void frameCoded(std::size_t bytes, bool keyframe);

  double targetBytes() const { return target_; }

 private:
  double effectiveTarget() const;

  double target_ = 1;  // bytes per frame at the average rate
  int framesPerSecond_ = 60;
  double qp_ = 30;
  double debt_ = 0;  // bytes spent above the average so far
};

}  // namespace halvorn
