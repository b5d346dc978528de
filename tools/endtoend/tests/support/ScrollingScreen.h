#pragma once
// A screen that scrolls while it streams: known pictures drawn one after another, each a
// step further, while a thread of its own compares composed pictures with the drawn picture
// their stamp names. It checks as many as it keeps up with, so the check does not slow the
// decoder down; the time of every composed picture is kept.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/ScreenPictures.h"
#include "support/StreamRig.h"

namespace halvorn::testing {

struct CheckedPicture {
  std::uint16_t stamp = 0;
  double decibels = 0;
  HostTime composedAt = 0;
};

// A composed picture as it came, checked or not.
struct ComposedMark {
  HostTime composedAt = 0;
  std::uint32_t number = 0;
  bool startsDecoding = false;  // a keyframe or a refresh frame
};

struct ScrollResults {
  int drawn = 0;
  std::vector<HostTime> drawnAt;        // when the X server had each drawn picture
  std::vector<CheckedPicture> checked;  // in the order checked
  std::vector<ComposedMark> composed;   // every picture composed while measuring, in order
  std::size_t unreadable = 0;           // checked pictures whose stamp named no drawn picture
  std::size_t stampsSeen = 0;           // different stamps among the checked
};

class ScrollingScreen {
 public:
  using Elapsed = std::chrono::steady_clock::duration;

  ScrollingScreen(int width, int height, int step);
  ~ScrollingScreen();
  ScrollingScreen(const ScrollingScreen&) = delete;
  ScrollingScreen& operator=(const ScrollingScreen&) = delete;

  // For the rig's picture handler; any thread.
  void offer(const ComposedPicture& picture);

  // Draws pictures while `goOn` answers true for the time since the start (asked before
  // each); pictures composed from `measuredAfter` on are measured. False when a picture
  // could not be drawn.
  bool scroll(Elapsed measuredAfter, const std::function<bool(Elapsed)>& goOn);

  // Pictures checked so far, of those composed after `composedAfter`; any thread.
  std::size_t checkedCount(HostTime composedAfter = 0);

  // Ends the checking thread; call after the rig stopped.
  ScrollResults finish();

 private:
  void check();

  int width_;
  int step_;
  KnownPicture known_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::uint16_t, int> offsets_;  // stamp → scroll offset of the drawn picture
  std::optional<ComposedPicture> pending_;
  bool measuring_ = false;
  bool finished_ = false;
  ScrollResults results_;
  std::thread checker_;
};

}  // namespace halvorn::testing
