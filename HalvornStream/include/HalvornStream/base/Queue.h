#pragma once
// A serial queue: tasks run one at a time, in order of posting; delayed tasks run in order
// of their deadline on the queue's clock. `SerialQueue` runs them on a thread of its own,
// `ManualQueue` when a test says so, on a virtual clock.

#include <atomic>
#include <functional>
#include <memory>

#include "HalvornStream/base/HostClock.h"

namespace halvorn {

using Task = std::function<void()>;

// Cancels one delayed task. Copies share the task; an empty handle cancels nothing.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool isCancelled() const { return !cancelled_ || cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Queue {
 public:
  virtual ~Queue() = default;

  // Thread-safe.
  virtual void post(Task task) = 0;
  // Runs `task` once `delay` has passed on the queue's clock, unless cancelled first.
  virtual TaskHandle postAfter(HostTime delay, Task task) = 0;
  // Runs `task` on the queue and returns when it has run. Refused (std::logic_error) when
  // called from the queue's own thread, where it would wait for itself.
  virtual void runSync(Task task) = 0;
  // True while the calling thread is the one running this queue's tasks.
  virtual bool isCurrent() const = 0;
  virtual const Clock& clock() const = 0;

  HostTime now() const { return clock().now(); }
};

// Runs one task later, re-schedulable: scheduling again replaces the pending run. Use it
// from the queue's own thread.
class OneShotTimer {
 public:
  OneShotTimer(Queue& queue, Task task) : queue_(queue), task_(std::make_shared<Task>(std::move(task))) {}
  ~OneShotTimer() { cancel(); }
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  void schedule(HostTime delay);
  void cancel();
  bool isScheduled() const { return !pending_.isCancelled(); }

 private:
  Queue& queue_;
  std::shared_ptr<Task> task_;
  TaskHandle pending_;
};

}  // namespace halvorn
