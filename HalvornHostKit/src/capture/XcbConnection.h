#pragma once
// One connection to the X server with the extensions the capture uses.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HalvornHostKit/capture/CaptureDisplays.h"

namespace halvorn {

class XcbConnection {
 public:
  // None when the server cannot be reached (an empty name means $DISPLAY).
  static std::unique_ptr<XcbConnection> open(const std::string& displayName);
  ~XcbConnection();
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  bool broken() const { return xcb_connection_has_error(connection_) != 0; }

  // Active RandR 1.5 monitors, in the server's order; empty without RandR 1.5.
  std::vector<Monitor> monitors();
  // The same list with each monitor's RandR outputs, from the same one request.
  std::vector<std::pair<Monitor, std::vector<xcb_randr_output_t>>> monitorsWithOutputs();
  std::string atomName(xcb_atom_t atom);

 private:
  XcbConnection(xcb_connection_t* connection, xcb_screen_t* screen)
      : connection_(connection), screen_(screen) {}
  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
};

// Frees an xcb reply at the end of its scope.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

}  // namespace halvorn
