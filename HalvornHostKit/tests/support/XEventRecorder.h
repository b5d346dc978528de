#pragma once
// A test X client: one window over the whole screen, with the keyboard focus, that records the
// key, button and motion events it receives and reads typed text back through the server's
// current keymap.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorn::testing {

class XEventRecorder {
 public:
  struct Event {
    std::uint8_t type = 0;    // XCB_KEY_PRESS ... XCB_MOTION_NOTIFY
    std::uint8_t detail = 0;  // key code or button
    int x = 0;                // root coordinates
    int y = 0;
    std::uint16_t state = 0;  // modifiers and buttons before the event
  };

  static std::unique_ptr<XEventRecorder> open(const std::string& display);
  ~XEventRecorder();

  // Everything the server sent until now (a round trip makes sure of it), then forgets it.
  std::vector<Event> take();
  // The text that the key presses among `events` type with the current keymap.
  std::u32string typed(const std::vector<Event>& events);
  // The keysyms of each code in the core map (empty for a code without any).
  std::vector<std::uint32_t> keysymsOf(std::uint8_t code);
  // Whether any key is down, from the server's own keymap vector.
  bool anyKeyDown();
  xcb_connection_t* connection() const { return connection_; }

 private:
  XEventRecorder() = default;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  std::vector<Event> events_;
};

// Runs a program with arguments to its end; its exit status, or -1.
int runProgram(const std::vector<std::string>& arguments);

}  // namespace halvorn::testing
