#pragma once
// A serial queue on a thread of its own. Destruction cancels what has not started and
// joins the thread after the running task.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "HalvornStream/Queue.h"

namespace halvorn {

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label, const Clock& clock = SystemClock::shared());
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Task task) override;
  TaskHandle postAfter(HostTime delay, Task task) override;
  void runSync(Task task) override;
  bool isCurrent() const override;
  const Clock& clock() const override { return clock_; }
  const std::string& label() const { return label_; }

 private:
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

  void run();

  std::string label_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> ready_;
  std::priority_queue<Timed, std::vector<Timed>, Later> timed_;
  std::uint64_t nextOrder_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halvorn
