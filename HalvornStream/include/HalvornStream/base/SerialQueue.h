#pragma once
// A serial queue on a thread of its own. Destruction cancels what has not started and
// joins the thread after the running task; when the last owner lets go from one of the
// queue's own tasks, the thread finishes that task and ends by itself.

#include <memory>
#include <string>
#include <thread>

#include "HalvornStream/base/Queue.h"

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
  const Clock& clock() const override;
  const std::string& label() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace halvorn
