#include "support/RandrMonitor.h"

#include <sys/uio.h>
#include <xcb/xcbext.h>

#include <cstdint>
#include <cstdlib>

namespace halvorn::testing {

bool declareMonitor(xcb_connection_t* connection, xcb_window_t root, const xcb_randr_monitor_info_t& info) {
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
  auto* error = xcb_request_check(connection, cookie);
  const bool accepted = error == nullptr;
  std::free(error);
  return accepted;
}

}  // namespace halvorn::testing
