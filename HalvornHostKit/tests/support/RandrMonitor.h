#pragma once
// Declares a RandR 1.5 monitor over part of the screen, as the capture's display list and the
// cursor monitor see them. Returns the X error, if any (free it).

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>

namespace halvorn::testing {

xcb_generic_error_t* declareRandrMonitor(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t name,
                                         int x, int y, int width, int height);

}  // namespace halvorn::testing
