#pragma once
// The X CLIPBOARD selection as desktop applications use it: read as UTF-8 the way an
// application pastes, and owned by a test "application" that offers text, optionally beside
// extra marker targets.

#include <xcb/xcb.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvorn::testing {

// The CLIPBOARD text on `display`, asked for as UTF8_STRING; none when no answer came in 5 s.
std::optional<std::string> clipboardText(const std::string& display);

// Owns CLIPBOARD on `display` from construction until destruction and answers requests for
// TARGETS and UTF8_STRING on a thread of its own.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& display, std::string text, std::vector<std::string> extraTargets = {});
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

 private:
  void serve();
  void answer(const xcb_selection_request_event_t& request);

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, targets_ = 0, utf8_ = 0;
  std::vector<xcb_atom_t> extra_;
  std::string text_;
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

}  // namespace halvorn::testing
