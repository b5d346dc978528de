#pragma once
// Collects an encoder's frames and drops from its threads; tests wait for them with a deadline.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "HalvornHostKit/encode/VideoEncoder.h"

namespace halvorn::test {

class FrameCollector {
 public:
  // Installs the encoder's hooks.
  void attach(VideoEncoder& encoder) {
    encoder.onFrame = [this](EncodedFrame frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
      changed_.notify_all();
    };
    encoder.onDropped = [this] {
      std::lock_guard lock(mutex_);
      ++dropped_;
      changed_.notify_all();
    };
  }

  // Waits until `count` frames and drops came back in all; false after the deadline.
  bool waitFor(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return frames_.size() + dropped_ >= count; });
  }

  std::vector<EncodedFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EncodedFrame> frames_;
  std::size_t dropped_ = 0;
};

}  // namespace halvorn::test
