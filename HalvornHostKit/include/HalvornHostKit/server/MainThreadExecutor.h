#pragma once
// Runs work on the application's main thread (the Qt event loop in the app, a manual queue in
// tests). The pasteboard writer, the cursor monitor and the client's virtual display live there.

#include <functional>
#include <memory>

#include "HalvornStream/base/Queue.h"

namespace halvorn {

class MainThreadExecutor {
 public:
  virtual ~MainThreadExecutor() = default;
  // Thread-safe; `task` runs later on the main thread, in order of posting.
  virtual void post(std::function<void()> task) = 0;
};

// A queue standing in for the main thread: a program without an event loop, or a test.
class QueueMainThread final : public MainThreadExecutor {
 public:
  explicit QueueMainThread(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  void post(std::function<void()> task) override { queue_->post(std::move(task)); }

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace halvorn
