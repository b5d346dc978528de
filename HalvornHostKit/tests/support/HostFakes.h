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
  void setCapturePixelSize(int, int) override {}
  void setDisplayID(std::uint32_t) override {}

  std::vector<InputEvent> applied;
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
