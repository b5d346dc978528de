#pragma once
// Runs work on the application's main thread (the Qt event loop in the app, a manual queue in
// tests). The pasteboard writer, the cursor monitor and the client's virtual display live there.

#include <functional>

namespace halvorn {

class MainThreadExecutor {
 public:
  virtual ~MainThreadExecutor() = default;
  // Thread-safe; `task` runs later on the main thread, in order of posting.
  virtual void post(std::function<void()> task) = 0;
};

}  // namespace halvorn
