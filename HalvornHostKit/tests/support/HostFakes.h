#pragma once
// Recording stand-ins for the desktop services a host server drives.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HalvornHostKit/desktop/AwakeAssertion.h"
#include "HalvornHostKit/desktop/HostDisplays.h"
#include "HalvornHostKit/desktop/VirtualScreenFactory.h"
#include "HalvornHostKit/input/InputInjecting.h"
#include "HalvornHostKit/server/MainThreadExecutor.h"
#include "HalvornStream/base/SerialQueue.h"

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
    // Repeated values are kept as well: true, true, false leaves three entries, while `held` shows
    // just the last.
    changes.push_back(on);
  }
  bool held = false;
  std::vector<bool> changes;
};

// The machine's displays and facts as a test sets them.
class ScriptedDisplays final : public HostDisplays {
 public:
  std::vector<Bytes> hardwareAddresses() override { return addresses; }
  bool wakesForNetwork() override { return wakes; }
  std::uint32_t physicalMain(std::uint32_t) override { return main; }
  bool isVirtual(std::uint32_t display) override { return ours.count(display) > 0; }
  std::optional<Mode> currentMode(std::uint32_t display) override {
    auto found = modes.find(display);
    if (found == modes.end()) return std::nullopt;
    return found->second;
  }

  std::vector<Bytes> addresses;
  bool wakes = false;
  std::uint32_t main = 1;
  std::map<std::uint32_t, bool> ours;
  std::map<std::uint32_t, Mode> modes = {{1, {1280, 720}}};
};

class ScriptedScreen final : public VirtualScreenHandle {
 public:
  ScriptedScreen(bool isMirrored, int w, int h, std::uint32_t id)
      : mirrored_(isMirrored), w_(w), h_(h), id_(id) {}
  bool mirrored() const override { return mirrored_; }
  int pixelWidth() const override { return w_; }
  int pixelHeight() const override { return h_; }
  std::uint32_t displayID() const override { return id_; }
  bool restoreMirroring() override {
    ++restores;
    if (failingRestores > 0) {
      --failingRestores;
      return false;
    }
    return true;
  }
  int restores = 0;
  int failingRestores = 0;

 private:
  bool mirrored_;
  int w_;
  int h_;
  std::uint32_t id_;
};

// Makes numbered screens of the even size asked for, or none when told to fail.
class ScriptedScreens final : public VirtualScreenFactory {
 public:
  struct Request {
    std::string name;
    int width;
    int height;
    bool mirrored;
    double refreshRate;
  };
  bool isAvailable() const override { return available; }
  std::shared_ptr<VirtualScreenHandle> make(const std::string& name, int width, int height, bool isMirrored,
                                            double refreshRate) override {
    requests.push_back({name, width, height, isMirrored, refreshRate});
    if (failMake) return nullptr;
    auto screen = std::make_shared<ScriptedScreen>(isMirrored, width / 2 * 2, height / 2 * 2, nextID++);
    screen->failingRestores = failingRestores;
    made.push_back(screen);
    return screen;
  }
  bool retireLeftovers() override {
    ++retirements;
    return true;
  }

  bool available = true;
  bool failMake = false;
  int failingRestores = 0;
  std::uint32_t nextID = 500;
  int retirements = 0;
  std::vector<Request> requests;
  std::vector<std::shared_ptr<ScriptedScreen>> made;
};

// The main thread of a test that runs everything on its own thread: work runs at once.
class ImmediateMainThread final : public MainThreadExecutor {
 public:
  void post(std::function<void()> task) override {
    ++posts;
    task();
  }
  int posts = 0;
};

// A main thread of its own, as the application has one.
class ThreadedMainThread final : public MainThreadExecutor {
 public:
  void post(std::function<void()> task) override { queue.post(std::move(task)); }
  SerialQueue queue{"test.main"};
};

}  // namespace halvorn::testing
