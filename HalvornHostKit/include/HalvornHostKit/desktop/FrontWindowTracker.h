#pragma once
// Follows the front window while a client wants it: five looks a second on a queue of its
// own ("halvorn.areas"), a report when the window's rectangle (in captured pixels) changes or
// goes, and again at least once a second while it stays. On X11 the front window is the
// window manager's _NET_ACTIVE_WINDOW with its frame; without a window manager there is none.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "HalvornHostKit/desktop/AreaTracking.h"
#include "HalvornStream/base/Queue.h"

namespace halvorn {

// Where the windows and displays are, in root-window pixels (the points of an X11 desktop).
class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // The active window's frame; none without a window manager or an active, mapped window.
  virtual std::optional<AreaTracking::Rect> frontWindow() = 0;
  virtual std::optional<AreaTracking::Rect> displayBounds(std::uint32_t display) = 0;
  // Asks the window manager to maximize the active window both ways.
  virtual void maximizeFrontWindow() = 0;
};

// The X11 source over a connection of its own (an empty name means $DISPLAY), opened on
// first use and again after it broke.
std::shared_ptr<WindowSource> makeX11WindowSource(std::string xDisplay = {});

// A window's rectangle in pixels of the captured display: clipped to the display grown by one
// point on every side, scaled by `nativeWidth` over the display's width (2 when not known);
// none when the display has no width or the window lies off it.
std::optional<AreaTracking::Rect> capturedArea(const AreaTracking::Rect& window,
                                               const std::optional<AreaTracking::Rect>& display,
                                               int nativeWidth);

class FrontWindowTracker final : public AreaTracking,
                                 public std::enable_shared_from_this<FrontWindowTracker> {
 public:
  static constexpr HostTime pollInterval = millisecondsToHostTime(200);
  static constexpr HostTime repeatInterval = secondsToHostTime(1);

  // On a queue of its own over the X11 source.
  static std::shared_ptr<FrontWindowTracker> make(std::string xDisplay = {});
  static std::shared_ptr<FrontWindowTracker> make(std::shared_ptr<Queue> queue,
                                                  std::shared_ptr<WindowSource> source);
  ~FrontWindowTracker() override;

  void setOnArea(AreaHandler handler) override;
  void setWanted(StreamMessage::TrackedArea wanted, std::uint32_t display, int nativeWidth) override;
  void forgetFrontWindowAfter(HostTime delay) override;
  void fitFrontWindow() override;

 private:
  struct Sent {
    std::optional<Rect> rect;
    HostTime at = 0;
  };
  FrontWindowTracker(std::shared_ptr<Queue> queue, std::shared_ptr<WindowSource> source);
  void tick(std::uint64_t generation);
  void report(StreamMessage::TrackedArea kind, std::optional<Rect> rect);

  std::shared_ptr<Queue> queue_;
  std::shared_ptr<WindowSource> source_;
  // Touched only on queue_.
  AreaHandler onArea_;
  StreamMessage::TrackedArea wanted_{};
  std::uint32_t display_ = 0;
  int nativeWidth_ = 0;
  std::uint64_t generation_ = 0;
  bool polling_ = false;
  TaskHandle timer_;
  std::map<std::uint8_t, Sent> last_;
};

}  // namespace halvorn
