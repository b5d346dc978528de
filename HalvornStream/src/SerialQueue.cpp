#include "HalvornStream/SerialQueue.h"

#include <pthread.h>

#include <future>
#include <stdexcept>

namespace halvorn {

SerialQueue::SerialQueue(std::string label, const Clock& clock) : label_(std::move(label)), clock_(clock) {
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the last owner let go from one of our own tasks
    } else {
      thread_.join();
    }
  }
}

void SerialQueue::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
}

TaskHandle SerialQueue::postAfter(HostTime delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return TaskHandle();
    timed_.push(Timed{clock_.now() + delay, nextOrder_++, cancelled, std::move(task)});
  }
  wake_.notify_one();
  return TaskHandle(cancelled);
}

void SerialQueue::runSync(Task task) {
  // Waiting here for a task that only this thread could run would never end.
  if (isCurrent()) throw std::logic_error("runSync called from the queue's own thread");
  std::promise<void> done;
  auto finished = done.get_future();
  // Capturing by reference works because this call waits until the task has run.
  post([&] {
    task();
    done.set_value();
  });
  finished.wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::run() {
  pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  while (true) {
    if (stopping_) return;
    const HostTime now = clock_.now();
    if (!timed_.empty() && timed_.top().deadline <= now) {
      Timed due = timed_.top();
      timed_.pop();
      if (due.cancelled->load()) continue;
      ready_.push_back(std::move(due.task));
      continue;
    }
    if (!ready_.empty()) {
      Task task = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // captured state dies off the lock
      lock.lock();
      continue;
    }
    if (timed_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_for(lock, std::chrono::nanoseconds(timed_.top().deadline - now));
    }
  }
}

}  // namespace halvorn
