#include "HalvornStream/base/SerialQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <vector>

namespace halvorn {

// Shared with the thread, so that the thread may outlive the queue object.
struct SerialQueue::State {
  struct Timed {
    HostTime deadline;
    std::uint64_t order;
    std::shared_ptr<std::atomic<bool>> cancelled;
    Task task;
  };
  struct Later {
    bool operator()(const Timed& a, const Timed& b) const {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.order > b.order;
    }
  };

  State(std::string name, const Clock& source) : label(std::move(name)), clock(source) {}

  std::string label;
  const Clock& clock;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> ready;
  std::priority_queue<Timed, std::vector<Timed>, Later> timed;
  std::uint64_t nextOrder = 0;
  bool stopping = false;
};

SerialQueue::SerialQueue(std::string label, const Clock& clock)
    : state_(std::make_shared<State>(std::move(label), clock)) {
  thread_ = std::thread([state = state_] { run(state); });
}

SerialQueue::~SerialQueue() {
  // Tasks that never ran die here, off the lock, so what they hold goes with the queue.
  std::deque<Task> ready;
  decltype(state_->timed) timed;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    ready.swap(state_->ready);
    timed.swap(state_->timed);
  }
  state_->wake.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

const Clock& SerialQueue::clock() const { return state_->clock; }
const std::string& SerialQueue::label() const { return state_->label; }

void SerialQueue::post(Task task) {
  // The task may release this queue as soon as it is in; only the shared state is used after.
  const auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->ready.push_back(std::move(task));
  }
  state->wake.notify_one();
}

TaskHandle SerialQueue::postAfter(HostTime delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  const auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return TaskHandle();
    state->timed.push(
        State::Timed{state->clock.now() + delay, state->nextOrder++, cancelled, std::move(task)});
  }
  state->wake.notify_one();
  return TaskHandle(cancelled);
}

void SerialQueue::runSync(Task task) {
  if (isCurrent()) throw std::logic_error("runSync called from the queue's own thread");
  std::promise<void> done;
  auto finished = done.get_future();
  post([&] {
    task();
    done.set_value();
  });
  finished.wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::run(const std::shared_ptr<State>& state) {
  pthread_setname_np(pthread_self(), state->label.substr(0, 15).c_str());
  std::unique_lock lock(state->mutex);
  while (!state->stopping) {
    const HostTime now = state->clock.now();
    if (!state->timed.empty() && state->timed.top().deadline <= now) {
      State::Timed due = state->timed.top();
      state->timed.pop();
      if (!due.cancelled->load()) state->ready.push_back(std::move(due.task));
      continue;
    }
    if (!state->ready.empty()) {
      Task task = std::move(state->ready.front());
      state->ready.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // captured state dies off the lock
      lock.lock();
      continue;
    }
    if (state->timed.empty()) {
      state->wake.wait(lock);
    } else {
      state->wake.wait_for(lock, std::chrono::nanoseconds(state->timed.top().deadline - now));
    }
  }
}

}  // namespace halvorn
