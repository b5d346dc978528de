#pragma once
// A serial queue for deterministic tests: nothing runs until the test drains it, and
// delayed tasks run as the test moves the virtual clock. Posting is thread-safe, so
// threaded code may post to it; `waitForPosted` lets a test wait for that.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "HalvornStream/base/Queue.h"

namespace halvorn {

class ManualQueue final : public Queue {
 public:
  explicit ManualQueue(HostTime start = 1'000'000'000ULL) : clock_(start) {}

  void post(Task task) override;
  TaskHandle postAfter(HostTime delay, Task task) override;
  // Runs the task at once, after everything already posted.
  void runSync(Task task) override;
  bool isCurrent() const override;
  const Clock& clock() const override { return clock_; }

  // Runs every ready task, including those posted while draining; returns how many ran.
  std::size_t runUntilIdle();
  // Moves the virtual clock forward by `by`, running each delayed task at its deadline
  // (and whatever it posts) in deadline order; ends with the queue idle.
  void advance(HostTime by);
  void advanceTo(HostTime when);
  // Blocks the calling (test) thread until a task is ready or `timeout` of real time
  // passes; true when a task is ready.
  bool waitForPosted(std::chrono::milliseconds timeout);
  std::size_t pendingDelayed() const;

 private:
  struct Timed {
    HostTime deadline;
    std::uint64_t order;
    std::shared_ptr<std::atomic<bool>> cancelled;
    Task task;
  };
  bool runOneReady();

  ManualClock clock_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Task> ready_;
  std::vector<Timed> timed_;
  std::uint64_t nextOrder_ = 0;
  std::atomic<std::thread::id> runner_{};
  std::atomic<int> depth_ = 0;
};

}  // namespace halvorn
