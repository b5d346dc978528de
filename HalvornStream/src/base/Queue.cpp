#include "HalvornStream/base/Queue.h"

namespace halvorn {

void OneShotTimer::schedule(HostTime delay) {
  pending_.cancel();
  std::weak_ptr<Task> task = task_;
  pending_ = queue_.postAfter(delay, [task] {
    if (auto run = task.lock()) (*run)();
  });
}

void OneShotTimer::cancel() {
  pending_.cancel();
  pending_ = TaskHandle();
}

}  // namespace halvorn
