#include "HalvornHostKit/desktop/DesktopPermissions.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace halvorn {

namespace {

bool hasExtension(xcb_connection_t* connection, const char* name) {
  auto cookie = xcb_query_extension(connection, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection, cookie, nullptr);
  const bool present = reply && reply->present;
  std::free(reply);
  return present;
}

}  // namespace

DesktopPermissions DesktopPermissions::check(const std::string& displayName) {
  DesktopPermissions permissions;
  int screenNumber = 0;
  xcb_connection_t* connection =
      xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return permissions;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (screens.rem) {
    // One pixel of the root window, read the way the capture's fallback reads it.
    auto cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screens.data->root, 0, 0, 1, 1, ~0u);
    xcb_get_image_reply_t* image = xcb_get_image_reply(connection, cookie, nullptr);
    permissions.screenReadable = image != nullptr;
    std::free(image);
  }
  permissions.inputPostable = hasExtension(connection, "XTEST");
  xcb_disconnect(connection);
  return permissions;
}

}  // namespace halvorn
