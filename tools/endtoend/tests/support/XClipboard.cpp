#include "support/XClipboard.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;

xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return value;
}

xcb_window_t makeWindow(xcb_connection_t* c) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    screen->root_visual, 0, nullptr);
  return window;
}

}  // namespace

std::optional<std::string> clipboardText(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  const xcb_atom_t clipboard = internAtom(c, "CLIPBOARD"), utf8 = internAtom(c, "UTF8_STRING"),
                   into = internAtom(c, "HALVORN_TEST_PASTE");
  const xcb_window_t window = makeWindow(c);
  xcb_convert_selection(c, window, clipboard, utf8, into, XCB_CURRENT_TIME);
  xcb_flush(c);
  std::optional<std::string> text;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!text && std::chrono::steady_clock::now() < deadline) {
    xcb_generic_event_t* event = xcb_poll_for_event(c);
    if (!event) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if ((event->response_type & 0x7F) == XCB_SELECTION_NOTIFY) {
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
      text = std::string();
      if (notify->property != XCB_ATOM_NONE) {
        auto* reply =
            xcb_get_property_reply(c, xcb_get_property(c, 1, window, into, utf8, 0, 1 << 20), nullptr);
        if (reply) {
          text = std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                             static_cast<std::size_t>(xcb_get_property_value_length(reply)));
          std::free(reply);
        }
      }
    }
    std::free(event);
  }
  xcb_disconnect(c);
  return text;
}

ClipboardOwner::ClipboardOwner(const std::string& display, std::string text,
                               std::vector<std::string> extraTargets)
    : text_(std::move(text)) {
  connection_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection_)) return;
  clipboard_ = internAtom(connection_, "CLIPBOARD");
  targets_ = internAtom(connection_, "TARGETS");
  utf8_ = internAtom(connection_, "UTF8_STRING");
  for (const auto& name : extraTargets) extra_.push_back(internAtom(connection_, name));
  window_ = makeWindow(connection_);
  xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
  xcb_flush(connection_);
  server_ = std::thread([this] { serve(); });
}

ClipboardOwner::~ClipboardOwner() {
  stopping_ = true;
  if (server_.joinable()) server_.join();
  xcb_disconnect(connection_);
}

void ClipboardOwner::serve() {
  while (!stopping_) {
    xcb_generic_event_t* event = xcb_poll_for_event(connection_);
    if (!event) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if ((event->response_type & 0x7F) == XCB_SELECTION_REQUEST)
      answer(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
    std::free(event);
  }
}

void ClipboardOwner::answer(const xcb_selection_request_event_t& request) {
  xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
  if (request.target == targets_) {
    std::vector<xcb_atom_t> offered{targets_, utf8_};
    offered.insert(offered.end(), extra_.begin(), extra_.end());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(offered.size()), offered.data());
  } else if (request.target == utf8_) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, utf8_, 8,
                        static_cast<std::uint32_t>(text_.size()), text_.data());
  } else if (std::find(extra_.begin(), extra_.end(), request.target) != extra_.end()) {
    static const char secret[] = "secret";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                        sizeof secret - 1, secret);
  } else {
    property = XCB_ATOM_NONE;
  }
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = property;
  xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&notify));
  xcb_flush(connection_);
}

}  // namespace halvorn::testing
