#pragma once
// Watches the desktop's CLIPBOARD through QClipboard on the runner's Qt loop and sends each new
// copy to the streaming device: its text when it has some, else its image as PNG. Nothing is
// sent while content carries a concealed or transient marker type (password managers set them),
// for a copy made while no device streams, or for the runner's own writes of device content.

#include <QObject>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

class QtClipboardWatcher {
 public:
  static constexpr int pollIntervalMs = 500;
  static constexpr qsizetype maxPngBytes = 50'000'000;
  // Above this many pixel bytes an image is not converted to PNG.
  static constexpr qsizetype maxImageBytes = 200'000'000;
  static constexpr std::array<const char*, 4> concealedTypes = {
      "org.nspasteboard.ConcealedType", "org.nspasteboard.TransientType", "com.agilebits.onepassword",
      "x-kde-passwordManagerHint"};

  // Main thread, with a QGuiApplication.
  QtClipboardWatcher(std::function<void(std::string)> sendText, std::function<void(Bytes)> sendImage);

  void setStreaming(bool streaming) { streaming_ = streaming; }
  // The current content counts as seen: after the runner wrote it, or when it came from the device.
  void takeChange() { seenCount_ = changeCount_; }

 private:
  void poll();

  std::function<void(std::string)> sendText_;
  std::function<void(Bytes)> sendImage_;
  QObject context_;
  QTimer timer_;
  std::uint64_t changeCount_ = 0;
  std::uint64_t seenCount_ = 0;
  bool streaming_ = false;
};

}  // namespace halvorn
