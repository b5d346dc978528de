#pragma once
// The host kit's main-thread executor on the Qt event loop: tasks posted from any thread run
// in order on the thread of the application object.

#include <QObject>
#include <QPointer>

#include "HalvornHostKit/server/MainThreadExecutor.h"

namespace halvorn::app {

class QtMainThread final : public MainThreadExecutor {
 public:
  QtMainThread();
  ~QtMainThread() override;
  void post(std::function<void()> task) override;

 private:
  // Owned here; deleted on the main thread when the executor goes.
  QObject* context_;
};

}  // namespace halvorn::app
