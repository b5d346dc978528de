#include "HalvornHostKit/input/XTestInputPosting.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "capture/XcbConnection.h"
#include "input/XcbXkb.h"

namespace halvorn {

namespace {

constexpr std::uint16_t selectedEvents =
    XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
constexpr std::uint16_t selectedMapParts =
    XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
    XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
    XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
// Only a change of layout group matters to the table, not every modifier press.
constexpr std::uint16_t groupParts = XCB_XKB_STATE_PART_GROUP_STATE | XCB_XKB_STATE_PART_GROUP_BASE |
                                     XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
constexpr std::uint16_t newKeyboardParts = XCB_XKB_NKN_DETAIL_KEYCODES;
// Every level of a remapped code gives its symbol.
constexpr std::uint8_t remappedLevels = 2;

bool isWaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type && std::strcmp(type, "wayland") == 0;
}

}  // namespace

struct XTestInputPosting::State {
  std::unique_ptr<XcbConnection> x;
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  int rootWidth = 0;
  int rootHeight = 0;
  bool xkb = false;
  std::uint8_t xkbEventBase = 0;
  std::int32_t device = -1;
  xkb_context* context = nullptr;

  ~State() {
    if (context) xkb_context_unref(context);
  }
};

std::shared_ptr<XTestInputPosting> XTestInputPosting::open(const std::string& displayName,
                                                           std::shared_ptr<DisplaySource> displays) {
  auto state = std::make_unique<State>();
  state->x = XcbConnection::open(displayName);
  if (!state->x) return nullptr;
  state->connection = state->x->get();
  state->root = state->x->root();
  state->rootWidth = state->x->screen()->width_in_pixels;
  state->rootHeight = state->x->screen()->height_in_pixels;
  state->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  std::uint8_t firstError = 0;
  if (state->context &&
      xkb_x11_setup_xkb_extension(state->connection, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                  XKB_X11_MIN_MINOR_XKB_VERSION, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS,
                                  nullptr, nullptr, &state->xkbEventBase, &firstError)) {
    state->device = xkb_x11_get_core_keyboard_device_id(state->connection);
    state->xkb = state->device >= 0;
  }
  if (state->xkb) {
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = newKeyboardParts;
    details.newKeyboardDetails = newKeyboardParts;
    details.affectState = groupParts;
    details.stateDetails = groupParts;
    xcb_xkb_select_events_aux(state->connection, static_cast<xcb_xkb_device_spec_t>(state->device),
                              selectedEvents, 0, 0, selectedMapParts, selectedMapParts, &details);
  }
  if (!displays) displays = std::make_shared<XcbDisplaySource>(displayName);
  auto posting =
      std::shared_ptr<XTestInputPosting>(new XTestInputPosting(std::move(state), std::move(displays)));
  return posting;
}

XTestInputPosting::XTestInputPosting(std::unique_ptr<State> state, std::shared_ptr<DisplaySource> displays)
    : state_(std::move(state)), displays_(std::move(displays)) {
  const auto* extension = xcb_get_extension_data(state_->connection, &xcb_test_id);
  available_ = extension && extension->present && !isWaylandSession();
}

XTestInputPosting::~XTestInputPosting() = default;

void XTestInputPosting::key(std::uint8_t code, bool down) {
  xcb_test_fake_input(state_->connection, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
}

void XTestInputPosting::button(std::uint8_t button, bool down) {
  xcb_test_fake_input(state_->connection, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button,
                      XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void XTestInputPosting::motion(int x, int y) {
  // detail 0: absolute coordinates on the root window.
  xcb_test_fake_input(state_->connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, state_->root,
                      static_cast<std::int16_t>(std::clamp(x, -32768, 32767)),
                      static_cast<std::int16_t>(std::clamp(y, -32768, 32767)), 0);
}

std::optional<Monitor> XTestInputPosting::monitor(std::uint32_t id) {
  // Read again for another display, and now and then, as monitors come, go and move.
  const auto at = std::chrono::steady_clock::now();
  if (monitorsFor_ != id || at - monitorsAt_ > monitorsLifetime) {
    monitors_ = displays_->monitors();
    monitorsFor_ = id;
    monitorsAt_ = at;
  }
  for (const auto& m : monitors_)
    if (m.id == id) return m;
  return Monitor{0, "", 0, 0, state_->rootWidth, state_->rootHeight, true};
}

void XTestInputPosting::readEvents() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(state_->connection)) {
    if (state_->xkb && (event->response_type & 0x7F) == state_->xkbEventBase) {
      // Every XKB event carries its own kind in the byte after the response type.
      const std::uint8_t kind = reinterpret_cast<const std::uint8_t*>(event)[1];
      if (kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY) {
        stale_ = true;
      } else if (kind == XCB_XKB_STATE_NOTIFY) {
        const auto* notify = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event);
        if (notify->changed & groupParts) stale_ = true;
      }
    }
    std::free(event);
  }
}

void XTestInputPosting::rebuild() {
  stale_ = false;
  ++builds_;
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(state_->context, state_->connection, state_->device,
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) {
    layout_.reset();
    return;
  }
  xkb_state* state = xkb_x11_state_new_from_device(keymap, state_->connection, state_->device);
  const xkb_layout_index_t group = state ? xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE) : 0;
  if (state) xkb_state_unref(state);
  // A new keymap may have wiped or taken over a code remapped here.
  std::set<std::uint8_t> excluded;
  for (auto it = remapped_.begin(); it != remapped_.end();) {
    const xkb_keysym_t* syms = nullptr;
    const bool ours = xkb_keymap_num_layouts_for_key(keymap, it->first) > 0 &&
                      xkb_keymap_key_get_syms_by_level(keymap, it->first, 0, 0, &syms) == 1 &&
                      syms[0] == it->second;
    if (ours) {
      excluded.insert(it->first);
      ++it;
    } else {
      it = remapped_.erase(it);
    }
  }
  auto built = KeyboardLayout::build(keymap, group, excluded);
  xkb_keymap_unref(keymap);
  if (!built) {
    layout_.reset();
    return;
  }
  built->remapped = remapped_;
  layout_ = std::make_shared<const KeyboardLayout>(std::move(*built));
}

std::shared_ptr<const KeyboardLayout> XTestInputPosting::layout() {
  if (!state_->xkb) return nullptr;
  readEvents();
  if (stale_) rebuild();
  return layout_;
}

void XTestInputPosting::remap(std::uint8_t code, std::uint32_t keysym) {
  std::array<xcb_keysym_t, remappedLevels> symbols{};
  symbols.fill(keysym);
  xcb_change_keyboard_mapping(state_->connection, 1, code, remappedLevels, symbols.data());
  if (keysym == 0) {
    remapped_.erase(code);
  } else {
    remapped_[code] = keysym;
  }
  // The server's MapNotify would say the same, later; the table must not offer this code now.
  stale_ = true;
}

void XTestInputPosting::flush() { xcb_flush(state_->connection); }

void XTestInputPosting::sync() {
  std::free(xcb_get_input_focus_reply(state_->connection, xcb_get_input_focus(state_->connection), nullptr));
  readEvents();
}

}  // namespace halvorn
