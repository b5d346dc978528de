#pragma once
// One connection to the X server for changing its RandR layout: outputs, CRTCs, modes,
// monitors, the screen size and the saved layout on the root window. Every call reports
// failure as false or none.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HalvornVirtualScreen/randr/SavedLayout.h"

namespace halvorn {

class RandrSession {
 public:
  struct Output {
    xcb_randr_output_t id = 0;
    std::string name;
    xcb_randr_crtc_t crtc = 0;
    bool connected = false;
    std::vector<xcb_randr_crtc_t> crtcs;
    std::vector<xcb_randr_mode_t> modes;
  };
  struct Crtc {
    xcb_randr_crtc_t id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    xcb_randr_mode_t mode = 0;
    std::uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
    std::vector<xcb_randr_output_t> outputs;
  };
  struct Mode {
    xcb_randr_mode_t id = 0;
    std::string name;
    int width = 0;
    int height = 0;
  };
  struct Monitor {
    xcb_atom_t name = 0;
    std::string text;
    std::vector<xcb_randr_output_t> outputs;
  };
  struct SizeRange {
    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = 0;
    int maxHeight = 0;
  };

  // None when the server cannot be reached or lacks RandR 1.5.
  static std::unique_ptr<RandrSession> open(const std::string& xDisplay);
  ~RandrSession();
  RandrSession(const RandrSession&) = delete;
  RandrSession& operator=(const RandrSession&) = delete;

  // Reads the current layout; false when the server does not answer.
  bool refresh();
  const std::vector<Output>& outputs() const { return outputs_; }
  const std::vector<Crtc>& crtcs() const { return crtcs_; }
  const std::vector<Mode>& modes() const { return modes_; }
  std::vector<Monitor> monitors();
  std::optional<SizeRange> sizeRange();
  int screenWidth() const;
  int screenHeight() const;
  int screenWidthMM() const;
  int screenHeightMM() const;
  const Output* output(xcb_randr_output_t id) const;
  const Crtc* crtc(xcb_randr_crtc_t id) const;
  const Mode* mode(xcb_randr_mode_t id) const;
  // The right edge of everything shown.
  int shownRight() const;
  int shownBottom() const;

  xcb_atom_t atom(const std::string& name);
  std::optional<xcb_randr_mode_t> createMode(const std::string& name, int width, int height,
                                             double refreshRate);
  bool addOutputMode(xcb_randr_output_t output, xcb_randr_mode_t mode);
  void deleteOutputMode(xcb_randr_output_t output, xcb_randr_mode_t mode);
  void destroyMode(xcb_randr_mode_t mode);
  bool setScreenSize(int width, int height, int widthMM, int heightMM);
  bool setCrtc(xcb_randr_crtc_t crtc, int x, int y, xcb_randr_mode_t mode, std::uint16_t rotation,
               const std::vector<xcb_randr_output_t>& outputs);
  bool disableCrtc(xcb_randr_crtc_t crtc) {
    return setCrtc(crtc, 0, 0, XCB_NONE, XCB_RANDR_ROTATION_ROTATE_0, {});
  }
  // A scale of (sx, sy) with a smoothing filter; (1, 1) is the identity.
  bool setScale(xcb_randr_crtc_t crtc, double sx, double sy);
  bool setMonitor(xcb_atom_t name, int x, int y, int width, int height,
                  const std::vector<xcb_randr_output_t>& outputs);
  void deleteMonitor(xcb_atom_t name);

  SavedLayout savedLayout();
  void saveLayout(const SavedLayout& layout);

 private:
  RandrSession(xcb_connection_t* connection, xcb_window_t root) : c_(connection), root_(root) {}
  bool checked(xcb_void_cookie_t cookie);

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_timestamp_t timestamp_ = XCB_CURRENT_TIME;
  xcb_timestamp_t configTimestamp_ = XCB_CURRENT_TIME;
  std::vector<Output> outputs_;
  std::vector<Crtc> crtcs_;
  std::vector<Mode> modes_;
  int width_ = 0;
  int height_ = 0;
  int widthMM_ = 0;
  int heightMM_ = 0;
};

}  // namespace halvorn
