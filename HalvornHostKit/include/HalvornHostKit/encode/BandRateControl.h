#pragma once
// Per-frame rate control for a session that codes each picture at a quantizer it is given:
// each frame may spend the average rate over the time since the frame before it, so the
// rate holds whether pictures come at the expected frame rate or more rarely; the quantizer
// follows how far the last frames missed that, and overspending is paid back within half a
// second. Unspent bytes are not saved up beyond one frame, so a still screen does not bank a
// burst, but a picture coded again after a pause (a still screen's refinement) may spend
// what the pause left, which lets it come out sharper.
//
// Above that, no one second of the stream may carry more than the rate's per-second ceiling:
// a frame is coded coarse enough that, at the detail of the busiest recent pictures, it
// takes at most half of what the second before it left under the ceiling. The busiest
// detail is remembered for a while after the screen calms down, so that a busy picture
// following a flat spell does not come out as a burst; only the first busy picture of a
// stream has none to be judged by. By the same memory, no picture between keyframes takes
// more than eight of its budgets.

#include <cstddef>
#include <deque>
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
  // The quantizer for the next frame, which comes `secondsSincePrevious` after the frame
  // before it (none: one frame interval at the expected frame rate).
  int nextQp(bool keyframe, std::optional<double> secondsSincePrevious = std::nullopt) const;
  // The size of the frame just coded, with the same spacing as given to nextQp, and the
  // quantizer it was coded at (none: what nextQp gives for it now).
  void frameCoded(std::size_t bytes, bool keyframe, std::optional<double> secondsSincePrevious = std::nullopt,
                  std::optional<int> codedQp = std::nullopt);

  // Bytes per frame at the average rate and the expected frame rate.
  double targetBytes() const { return target_; }

 private:
  struct Spent {
    double at;  // seconds of stream time
    double bytes;
  };
  // The most detail seen recently in one kind of frame: bytes at the reference quantizer.
  struct Peak {
    double bytes = 0;
    double at = 0;
  };

  double budget(std::optional<double> secondsSincePrevious) const;
  double step(std::optional<double> secondsSincePrevious) const;
  double peakAt(const Peak& peak, double at) const;
  // The finest quantizer that keeps the next frame within the ceiling.
  double ceilingQp(bool keyframe, double at) const;
  // The finest quantizer that keeps a picture at the busiest recent detail within a few of
  // its budgets.
  double burstQp(bool keyframe, std::optional<double> secondsSincePrevious, double at) const;

  double target_ = 1;  // bytes per frame at the average rate
  double bytesPerSecond_ = 1;
  double ceiling_ = 0;  // bytes in any one second; 0: none
  int framesPerSecond_ = 60;
  double qp_ = 30;
  double debt_ = 0;  // bytes spent above the average so far
  double clock_ = 0;
  std::deque<Spent> lastSecond_;
  Peak framePeak_;
  Peak keyframePeak_;
};

}  // namespace halvorn
