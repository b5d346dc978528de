#pragma once
// Declares a RandR monitor on a test's X server.

#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace halvorn::testing {

// Sent by hand: the SetMonitor call of libxcb-randr 1.15 leaves a part of its request
// uninitialised, so it sends a garbled length now and then. False when the server refused it.
bool declareMonitor(xcb_connection_t* connection, xcb_window_t root, const xcb_randr_monitor_info_t& info);

}  // namespace halvorn::testing
