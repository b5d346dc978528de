#pragma once
// Recording stand-ins for the desktop services a host server drives.

#include <vector>

#include "HalvornHostKit/desktop/AwakeAssertion.h"
#include "HalvornHostKit/input/InputInjecting.h"

namespace halvorn::testing {

class RecordingInjector final : public InputInjecting {
 public:
  void apply(const InputEvent& event) override { applied.push_back(event); }
  void releaseAll() override { ++releases; }
  void pasteShortcut() override { ++pastes; }
  bool isAllowed() const override { return allowed; }
  void setCapturePixelSize(int width, int height) override {
    captureWidth = width;
    captureHeight = height;
  }
  void setDisplayID(std::uint32_t id) override { displayID = id; }

  std::vector<InputEvent> applied;
  int captureWidth = 0;
  int captureHeight = 0;
  std::uint32_t displayID = 0;
  int releases = 0;
  int pastes = 0;
  bool allowed = true;
};

class RecordingAwake final : public AwakeAssertion {
 public:
  void setHeld(bool on) override {
    held = on;
    changes.push_back(on);
  }
  bool held = false;
  std::vector<bool> changes;
};

}  // namespace halvorn::testing
