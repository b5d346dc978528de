#include "support/RandrMonitor.h"

#include <sys/uio.h>
#include <xcb/xcbext.h>

namespace halvorn::testing {

xcb_generic_error_t* declareRandrMonitor(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t name,
                                         int x, int y, int width, int height) {
  xcb_randr_monitor_info_t info{};
  info.name = name;
  info.x = static_cast<std::int16_t>(x);
  info.y = static_cast<std::int16_t>(y);
  info.width = static_cast<std::uint16_t>(width);
  info.height = static_cast<std::uint16_t>(height);
  info.width_in_millimeters = static_cast<std::uint32_t>(width / 4);
  info.height_in_millimeters = static_cast<std::uint32_t>(height / 4);
  // Sent by hand: the SetMonitor call of libxcb-randr 1.15 leaves a part of its request
  // uninitialised, so it sends a garbled length now and then.
  struct {
    std::uint32_t header;  // opcodes and length, filled in by xcb
    xcb_window_t window;
    xcb_randr_monitor_info_t info;
  } body{0, root, info};
  static_assert(sizeof(body) == 32);
  iovec parts[3] = {};
  parts[2].iov_base = &body;
  parts[2].iov_len = sizeof(body);
  static const xcb_protocol_request_t request = {1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  const xcb_void_cookie_t cookie{xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &request)};
  return xcb_request_check(connection, cookie);
}

}  // namespace halvorn::testing
