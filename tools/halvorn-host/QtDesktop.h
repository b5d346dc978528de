#pragma once
// The runner's main thread as Qt's event loop: the host server's main-thread work runs there,
// and the device's clipboard content goes onto the X CLIPBOARD selection through QClipboard,
// which keeps serving it to other applications from the same loop.

#include <memory>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornHostKit/server/MainThreadExecutor.h"

namespace halvorn {

// Posts onto the event loop of the QGuiApplication that exists when `post` is called.
class QtMainThread final : public MainThreadExecutor {
 public:
  void post(std::function<void()> task) override;
};

// Puts text or a PNG image on the clipboard; on the main thread, with a QGuiApplication.
void writeClipboard(const HostServer::PasteboardContent& content);

}  // namespace halvorn
