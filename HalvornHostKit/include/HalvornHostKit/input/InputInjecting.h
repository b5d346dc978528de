#pragma once
// Posts the active client's input into the desktop. Called on the host queue.

#include <cstdint>

#include "HalvornStream/wire/InputEvent.h"

namespace halvorn {

class InputInjecting {
 public:
  virtual ~InputInjecting() = default;
  virtual void apply(const InputEvent& event) = 0;
  // Releases every key and button still held.
  virtual void releaseAll() = 0;
  // The paste chord (Control-V on a Linux desktop).
  virtual void pasteShortcut() = 0;
  // Whether this process may post input events at all.
  virtual bool isAllowed() const = 0;
  // Set before a batch of input: the capture's source size and the captured display.
  virtual void setCapturePixelSize(int width, int height) = 0;
  virtual void setDisplayID(std::uint32_t displayID) = 0;
};

}  // namespace halvorn
