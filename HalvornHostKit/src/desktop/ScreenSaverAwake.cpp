#include "HalvornHostKit/desktop/ScreenSaverAwake.h"

#include <dbus/dbus.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace halvorn {

namespace {

constexpr const char* service = "org.freedesktop.ScreenSaver";
constexpr const char* path = "/org/freedesktop/ScreenSaver";
constexpr const char* interface = "org.freedesktop.ScreenSaver";
// The call runs on the host queue: a screen saver that hangs must not hold the stream up long.
constexpr int callTimeoutMs = 500;

}  // namespace

struct ScreenSaverAwake::Bus {
  DBusConnection* connection = nullptr;
  std::uint32_t cookie = 0;
  ~Bus() {
    if (!connection) return;
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};

struct ScreenSaverAwake::Screen {
  xcb_connection_t* connection = nullptr;
  ~Screen() {
    if (connection) xcb_disconnect(connection);
  }
};

ScreenSaverAwake::ScreenSaverAwake(Options options) : options_(std::move(options)) {}

ScreenSaverAwake::~ScreenSaverAwake() { setHeld(false); }

void ScreenSaverAwake::setHeld(bool held) {
  if (held == (way_ != Way::none)) return;
  if (held) {
    if (inhibit()) {
      way_ = Way::inhibit;
    } else if (suspend()) {
      way_ = Way::suspend;
    }
    return;
  }
  if (way_ == Way::inhibit && bus_) {
    DBusMessage* call = dbus_message_new_method_call(service, path, interface, "UnInhibit");
    if (call) {
      dbus_uint32_t cookie = bus_->cookie;
      dbus_message_append_args(call, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
      DBusMessage* reply =
          dbus_connection_send_with_reply_and_block(bus_->connection, call, callTimeoutMs, nullptr);
      if (reply) dbus_message_unref(reply);
      dbus_message_unref(call);
    }
  }
  if (way_ == Way::suspend && screen_) {
    xcb_screensaver_suspend(screen_->connection, 0);
    xcb_flush(screen_->connection);
  }
  bus_.reset();
  screen_.reset();
  way_ = Way::none;
}

bool ScreenSaverAwake::inhibit() {
  DBusError error;
  dbus_error_init(&error);
  auto bus = std::make_unique<Bus>();
  if (options_.busAddress.empty()) {
    bus->connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  } else {
    bus->connection = dbus_connection_open_private(options_.busAddress.c_str(), &error);
    if (bus->connection && !dbus_bus_register(bus->connection, &error)) {
      dbus_error_free(&error);
      return false;
    }
  }
  if (!bus->connection) {
    dbus_error_free(&error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(bus->connection, FALSE);
  // The activity wakes a display that already dimmed; its answer does not matter.
  if (DBusMessage* activity =
          dbus_message_new_method_call(service, path, interface, "SimulateUserActivity")) {
    dbus_message_set_no_reply(activity, TRUE);
    dbus_connection_send(bus->connection, activity, nullptr);
    dbus_message_unref(activity);
  }
  DBusMessage* call = dbus_message_new_method_call(service, path, interface, "Inhibit");
  if (!call) return false;
  const char* application = applicationName;
  const char* why = reason;
  dbus_message_append_args(call, DBUS_TYPE_STRING, &application, DBUS_TYPE_STRING, &why, DBUS_TYPE_INVALID);
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(bus->connection, call, callTimeoutMs, &error);
  dbus_message_unref(call);
  if (!reply) {
    dbus_error_free(&error);
    return false;
  }
  dbus_uint32_t cookie = 0;
  const bool read = dbus_message_get_args(reply, &error, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
  dbus_message_unref(reply);
  if (!read) {
    dbus_error_free(&error);
    return false;
  }
  bus->cookie = cookie;
  bus_ = std::move(bus);
  return true;
}

bool ScreenSaverAwake::suspend() {
  auto screen = std::make_unique<Screen>();
  screen->connection = xcb_connect(options_.xDisplay.empty() ? nullptr : options_.xDisplay.c_str(), nullptr);
  if (xcb_connection_has_error(screen->connection)) return false;
  const auto* extension = xcb_get_extension_data(screen->connection, &xcb_screensaver_id);
  if (!extension || !extension->present) return false;
  // Wakes the display and restarts the idle time, then holds the saver off.
  xcb_force_screen_saver(screen->connection, XCB_SCREEN_SAVER_RESET);
  const xcb_void_cookie_t done = xcb_screensaver_suspend_checked(screen->connection, 1);
  if (xcb_generic_error_t* failure = xcb_request_check(screen->connection, done)) {
    std::free(failure);
    return false;
  }
  screen_ = std::move(screen);
  return true;
}

}  // namespace halvorn
