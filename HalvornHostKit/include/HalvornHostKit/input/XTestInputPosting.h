#pragma once
// Posts fake input into an X server through XTEST, over a connection of its own. The keyboard
// table follows the server's keymap and layout group: XKB NewKeyboardNotify, MapNotify and
// group changes mark it stale, and it is rebuilt before its next use. Used on one queue.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HalvornHostKit/capture/CaptureDisplays.h"
#include "HalvornHostKit/input/InputPosting.h"

namespace halvorn {

class XTestInputPosting final : public InputPosting {
 public:
  // None when the server cannot be reached (an empty name means $DISPLAY). Monitors come from
  // `displays` (the server's RandR monitors when not given).
  static std::shared_ptr<XTestInputPosting> open(const std::string& displayName,
                                                 std::shared_ptr<DisplaySource> displays = nullptr);
  ~XTestInputPosting() override;
  XTestInputPosting(const XTestInputPosting&) = delete;
  XTestInputPosting& operator=(const XTestInputPosting&) = delete;

  bool available() const override { return available_; }
  void key(std::uint8_t code, bool down) override;
  void button(std::uint8_t button, bool down) override;
  void motion(int x, int y) override;
  std::optional<Monitor> monitor(std::uint32_t id) override;
  std::shared_ptr<const KeyboardLayout> layout() override;
  void remap(std::uint8_t code, std::uint32_t keysym) override;
  void flush() override;

  // Waits until the server has handled everything posted and every event it sent is read.
  void sync();
  // How many times the table was built; for tests that wait for a layout change.
  std::uint64_t builds() const { return builds_; }

 private:
  struct State;
  explicit XTestInputPosting(std::unique_ptr<State> state, std::shared_ptr<DisplaySource> displays);
  void readEvents();
  void rebuild();

  std::unique_ptr<State> state_;
  std::shared_ptr<DisplaySource> displays_;
  bool available_ = false;
  bool stale_ = true;
  std::uint64_t builds_ = 0;
  std::shared_ptr<const KeyboardLayout> layout_;
  std::map<std::uint8_t, std::uint32_t> remapped_;
  std::vector<Monitor> monitors_;
  std::optional<std::uint32_t> monitorsFor_;
  std::chrono::steady_clock::time_point monitorsAt_;
  static constexpr std::chrono::seconds monitorsLifetime{2};
};

}  // namespace halvorn
