/*
 * Scrolls known pictures across the screen and scores how well the composed ones match them.
 * scroll() draws on the caller's thread and notes the offset of each stamp; offer() puts a
 * composed picture into a one-place slot; check(), on its own thread, empties the slot, rebuilds
 * the expected picture from the stamp and stores the PSNR. One mutex guards slot, offsets and
 * results. finish() ends the thread and hands out the results.
 */
#include "support/ScrollingScreen.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace halvorn::testing {

// The thread starts inside the initializer list, so checker_ has to stay the last member: check()
// uses the mutex, slot and results at once.
ScrollingScreen::ScrollingScreen(int width, int height, int step)
    : width_(width), step_(step), known_(width, height), checker_([this] { check(); }) {}

ScrollingScreen::~ScrollingScreen() { finish(); }

void ScrollingScreen::offer(const ComposedPicture& picture) {
  std::lock_guard lock(mutex_);
  if (!measuring_ || finished_) return;
  results_.composed.push_back(ComposedMark{picture.composedAt, picture.number,
                                           picture.isKeyframe || picture.refreshBase.has_value()});
  // With the slot still taken, the picture counts as composed but goes unchecked.
  if (pending_) return;
  pending_ = picture;
  wake_.notify_all();
}

bool ScrollingScreen::scroll(Elapsed measuredAfter, const std::function<bool(Elapsed)>& goOn) {
  const auto start = std::chrono::steady_clock::now();
  // Stamps go on from an earlier call, so every stamp names one drawn picture.
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!goOn(elapsed)) return true;
    std::uint16_t number = 0;
    {
      std::lock_guard lock(mutex_);
      number = static_cast<std::uint16_t>(++results_.drawn);
      // Recorded before drawing, because the picture may come back composed before drawOnScreen()
      // returns. With a step of 8, picture 3 lies at offset 24.
      offsets_[number] = number * step_;
      measuring_ = measuring_ || elapsed >= measuredAfter;
    }
    if (!drawOnScreen(known_.at(number * step_, number))) return false;
    std::lock_guard lock(mutex_);
    results_.drawnAt.push_back(SystemClock::shared().now());
  }
}

std::size_t ScrollingScreen::checkedCount(HostTime composedAfter) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(results_.checked.begin(), results_.checked.end(),
                                                [&](const auto& c) { return c.composedAt > composedAfter; }));
}

void ScrollingScreen::check() {
  std::set<std::uint16_t> stamps;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return pending_ || finished_; });
    // A picture still pending at the finish is checked before the thread leaves.
    if (!pending_) break;
    const ComposedPicture picture = std::move(*pending_);
    pending_.reset();
    const auto stamp = readStamp(*picture.image, width_);
    const auto found = stamp ? offsets_.find(*stamp) : offsets_.end();
    if (found == offsets_.end()) {
      ++results_.unreadable;
      continue;
    }
    const int offset = found->second;
    // Rebuilding and comparing run unlocked, so offer() and scroll() need not wait for them.
    lock.unlock();
    const auto expected =
        scaledLikeCapture(known_.at(offset, *stamp), picture.image->width(), picture.image->height());
    const double decibels = psnr(expected, *picture.image);
    if (std::getenv("HALVORN_PICTURE_LOG")) {
      std::printf("stamp %u: %.1f dB key=%d refresh=%d %dx%d\n", *stamp, decibels, picture.isKeyframe,
                  picture.refreshBase.has_value(), picture.image->width(), picture.image->height());
    }
    lock.lock();
    results_.checked.push_back(CheckedPicture{*stamp, decibels, picture.composedAt});
    stamps.insert(*stamp);
    results_.stampsSeen = stamps.size();
  }
}

ScrollResults ScrollingScreen::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    wake_.notify_all();
  }
  // Not joinable on a second call, so the destructor may follow an explicit finish().
  if (checker_.joinable()) checker_.join();
  std::lock_guard lock(mutex_);
  return results_;
}

}  // namespace halvorn::testing
