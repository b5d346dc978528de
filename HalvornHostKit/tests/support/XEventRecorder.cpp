#include "support/XEventRecorder.h"

#include <spawn.h>
#include <sys/wait.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <utility>

extern char** environ;

namespace halvorn::testing {

std::unique_ptr<XEventRecorder> XEventRecorder::open(const std::string& display) {
  std::unique_ptr<XEventRecorder> recorder(new XEventRecorder);
  recorder->connection_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(recorder->connection_)) return nullptr;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(recorder->connection_)).data;
  recorder->window_ = xcb_generate_id(recorder->connection_);
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                         XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                         XCB_EVENT_MASK_POINTER_MOTION};
  xcb_create_window(recorder->connection_, XCB_COPY_FROM_PARENT, recorder->window_, screen->root, 0, 0,
                    screen->width_in_pixels, screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(recorder->connection_, recorder->window_);
  xcb_set_input_focus(recorder->connection_, XCB_INPUT_FOCUS_POINTER_ROOT, recorder->window_,
                      XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(recorder->connection_, xcb_get_input_focus(recorder->connection_), nullptr));
  recorder->take();
  return recorder;
}

XEventRecorder::~XEventRecorder() {
  if (connection_) xcb_disconnect(connection_);
}

std::vector<XEventRecorder::Event> XEventRecorder::take() {
  free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE || type == XCB_BUTTON_PRESS ||
        type == XCB_BUTTON_RELEASE || type == XCB_MOTION_NOTIFY) {
      // The five share one layout.
      const auto* e = reinterpret_cast<const xcb_key_press_event_t*>(event);
      events_.push_back(Event{type, e->detail, e->root_x, e->root_y, e->state});
    }
    free(event);
  }
  return std::exchange(events_, {});
}

std::u32string XEventRecorder::typed(const std::vector<Event>& events) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_x11_setup_xkb_extension(connection_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                              XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr);
  const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection_);
  xkb_keymap* keymap =
      xkb_x11_keymap_new_from_device(context, connection_, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::u32string text;
  if (keymap) {
    xkb_state* state = xkb_state_new(keymap);
    for (const auto& event : events) {
      if (event.type != XCB_KEY_PRESS) continue;
      // Core state: the eight real modifiers, then the group in bits 13 and 14.
      xkb_state_update_mask(state, event.state & 0xFF, 0, 0, 0, 0, (event.state >> 13) & 0x3);
      const char32_t c = xkb_state_key_get_utf32(state, event.detail);
      if (c >= 0x20) text += c;
    }
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return text;
}

std::vector<std::uint32_t> XEventRecorder::keysymsOf(std::uint8_t code) {
  auto* reply =
      xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, code, 1), nullptr);
  std::vector<std::uint32_t> keysyms;
  if (reply) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(reply); ++i)
      if (syms[i]) keysyms.push_back(syms[i]);
    free(reply);
  }
  return keysyms;
}

bool XEventRecorder::anyKeyDown() {
  auto* reply = xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr);
  if (!reply) return true;
  bool down = false;
  for (auto byte : reply->keys) down |= byte != 0;
  free(reply);
  return down;
}

int runProgram(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace halvorn::testing
