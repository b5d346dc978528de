#include "HalvornStream/base/ManualQueue.h"

#include <algorithm>

namespace halvorn {

void ManualQueue::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
  }
  posted_.notify_all();
}

TaskHandle ManualQueue::postAfter(HostTime delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  timed_.push_back(Timed{clock_.now() + delay, nextOrder_++, cancelled, std::move(task)});
  return TaskHandle(cancelled);
}

void ManualQueue::runSync(Task task) {
  runUntilIdle();
  ++depth_;
  runner_ = std::this_thread::get_id();
  task();
  if (--depth_ == 0) runner_ = std::thread::id();
}

bool ManualQueue::isCurrent() const { return depth_ > 0 && runner_.load() == std::this_thread::get_id(); }

bool ManualQueue::runOneReady() {
  Task task;
  {
    std::lock_guard lock(mutex_);
    if (ready_.empty()) return false;
    task = std::move(ready_.front());
    ready_.pop_front();
  }
  ++depth_;
  runner_ = std::this_thread::get_id();
  task();
  if (--depth_ == 0) runner_ = std::thread::id();
  return true;
}

std::size_t ManualQueue::runUntilIdle() {
  std::size_t count = 0;
  while (true) {
    {
      // Delayed tasks already due join the ready ones in deadline order.
      std::lock_guard lock(mutex_);
      std::sort(timed_.begin(), timed_.end(), [](const Timed& a, const Timed& b) {
        return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
      });
      auto due = std::find_if(timed_.begin(), timed_.end(),
                              [&](const Timed& t) { return t.deadline > clock_.now(); });
      for (auto it = timed_.begin(); it != due; ++it) {
        if (!it->cancelled->load()) ready_.push_back(std::move(it->task));
      }
      timed_.erase(timed_.begin(), due);
    }
    if (!runOneReady()) return count;
    ++count;
  }
}

void ManualQueue::advance(HostTime by) { advanceTo(clock_.now() + by); }

void ManualQueue::advanceTo(HostTime when) {
  runUntilIdle();
  while (true) {
    HostTime next = when;
    {
      std::lock_guard lock(mutex_);
      for (const auto& t : timed_) {
        if (!t.cancelled->load() && t.deadline < next) next = t.deadline;
      }
    }
    if (next > clock_.now()) clock_.set(next);
    runUntilIdle();
    if (next >= when) break;
  }
}

bool ManualQueue::waitForPosted(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return posted_.wait_for(lock, timeout, [&] { return !ready_.empty(); });
}

std::size_t ManualQueue::pendingDelayed() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(timed_.begin(), timed_.end(), [](const Timed& t) { return !t.cancelled->load(); }));
}

}  // namespace halvorn
