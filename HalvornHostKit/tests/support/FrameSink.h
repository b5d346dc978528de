#pragma once
// Collects the frames a capturer delivers on its own thread, for the test thread to wait on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/base/PixelBuffer.h"

namespace halvorn {

class FrameSink {
 public:
  static constexpr auto deadline = std::chrono::seconds(10);

  void operator()(PixelBufferRef buffer, HostTime time) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(buffer));
    times_.push_back(time);
    changed_.notify_all();
  }
  // Waits for frame number `count` (1-based); null when it never came.
  PixelBufferRef waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, deadline, [&] { return frames_.size() >= count; });
    return frames_.size() >= count ? frames_[count - 1] : nullptr;
  }
  // Waits for a frame after those seen so far that satisfies `test`.
  PixelBufferRef waitForNext(const std::function<bool(const PixelBuffer&)>& test) {
    std::unique_lock lock(mutex_);
    std::size_t seen = frames_.size();
    PixelBufferRef found;
    changed_.wait_for(lock, deadline, [&] {
      for (; seen < frames_.size() && !found; ++seen) {
        if (test(*frames_[seen])) found = frames_[seen];
      }
      return found != nullptr;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::vector<HostTime> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PixelBufferRef> frames_;
  std::vector<HostTime> times_;
};

}  // namespace halvorn
