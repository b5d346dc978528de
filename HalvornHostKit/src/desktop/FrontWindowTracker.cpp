#include "HalvornHostKit/desktop/FrontWindowTracker.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "HalvornStream/base/SerialQueue.h"
#include "capture/XcbConnection.h"

namespace halvorn {

namespace {

using Rect = AreaTracking::Rect;

constexpr double edgeSlack = 1;
constexpr double unknownScale = 2.0;
constexpr std::uint32_t stateAdd = 1;
constexpr std::uint32_t sourceApplication = 1;

class X11WindowSource final : public WindowSource {
 public:
  explicit X11WindowSource(std::string xDisplay) : xDisplay_(std::move(xDisplay)) {}

  std::optional<Rect> frontWindow() override {
    if (!connect() || !windowManagerRuns()) return std::nullopt;
    const auto window = activeWindow();
    if (!window) return std::nullopt;
    xcb_connection_t* c = connection_->get();
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, *window), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, *window), nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, *window, connection_->root(), 0, 0), nullptr));
    if (!geometry || !origin || geometry->width == 0 || geometry->height == 0) return std::nullopt;
    // The frame the window manager draws around the window belongs to it.
    std::array<std::uint32_t, 4> extents{};  // left, right, top, bottom
    const auto frame = cardinals(*window, atom("_NET_FRAME_EXTENTS"), 4);
    if (frame.size() == 4) std::copy(frame.begin(), frame.end(), extents.begin());
    return Rect{static_cast<double>(origin->dst_x) - extents[0],
                static_cast<double>(origin->dst_y) - extents[2],
                static_cast<double>(geometry->width) + extents[0] + extents[1],
                static_cast<double>(geometry->height) + extents[2] + extents[3]};
  }

  std::optional<Rect> displayBounds(std::uint32_t display) override {
    if (!connect()) return std::nullopt;
    for (const auto& m : connection_->monitors()) {
      if (m.id == display) return Rect{double(m.x), double(m.y), double(m.width), double(m.height)};
    }
    return std::nullopt;
  }

  void maximizeFrontWindow() override {
    if (!connect() || !windowManagerRuns()) return;
    const auto window = activeWindow();
    if (!window) return;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = *window;
    event.type = atom("_NET_WM_STATE");
    event.data.data32[0] = stateAdd;
    event.data.data32[1] = atom("_NET_WM_STATE_MAXIMIZED_VERT");
    event.data.data32[2] = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    event.data.data32[3] = sourceApplication;
    xcb_connection_t* c = connection_->get();
    xcb_send_event(c, 0, connection_->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
  }

 private:
  bool connect() {
    if (connection_ && !connection_->broken()) return true;
    atoms_.clear();
    connection_ = XcbConnection::open(xDisplay_);
    return connection_ != nullptr;
  }

  xcb_atom_t atom(const char* name) {
    if (auto found = atoms_.find(name); found != atoms_.end()) return found->second;
    xcb_connection_t* c = connection_->get();
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    atoms_[name] = value;
    return value;
  }

  std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, std::uint32_t count) {
    xcb_connection_t* c = connection_->get();
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, count), nullptr));
    if (!reply || reply->format != 32) return {};
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return {values, values + std::min<std::size_t>(length, count)};
  }

  // A window manager that runs names a live check window on the root (EWMH); a property left
  // behind by one that quit names a window that is gone.
  bool windowManagerRuns() {
    const auto check = cardinals(connection_->root(), atom("_NET_SUPPORTING_WM_CHECK"), 1);
    if (check.empty() || check[0] == XCB_WINDOW_NONE) return false;
    xcb_connection_t* c = connection_->get();
    XcbReply<xcb_get_window_attributes_reply_t> alive(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, check[0]), nullptr));
    return alive != nullptr;
  }

  std::optional<xcb_window_t> activeWindow() {
    const auto active = cardinals(connection_->root(), atom("_NET_ACTIVE_WINDOW"), 1);
    if (active.empty() || active[0] == XCB_WINDOW_NONE) return std::nullopt;
    return active[0];
  }

  std::string xDisplay_;
  std::unique_ptr<XcbConnection> connection_;
  std::map<std::string, xcb_atom_t> atoms_;
};

bool sameRect(const std::optional<Rect>& a, const std::optional<Rect>& b) {
  if (!a || !b) return !a && !b;
  return a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
}

}  // namespace

std::shared_ptr<WindowSource> makeX11WindowSource(std::string xDisplay) {
  return std::make_shared<X11WindowSource>(std::move(xDisplay));
}

std::optional<Rect> capturedArea(const Rect& window, const std::optional<Rect>& display, int nativeWidth) {
  if (!display || display->width <= 0) return std::nullopt;
  const double left = display->x - edgeSlack;
  const double top = display->y - edgeSlack;
  const double right = display->x + display->width + edgeSlack;
  const double bottom = display->y + display->height + edgeSlack;
  // The window grown by one point must meet the display.
  if (window.x - edgeSlack >= display->x + display->width ||
      window.x + window.width + edgeSlack <= display->x ||
      window.y - edgeSlack >= display->y + display->height ||
      window.y + window.height + edgeSlack <= display->y)
    return std::nullopt;
  const double x0 = std::max(window.x, left);
  const double y0 = std::max(window.y, top);
  const double x1 = std::min(window.x + window.width, right);
  const double y1 = std::min(window.y + window.height, bottom);
  if (x1 < x0 || y1 < y0) return std::nullopt;
  const double scale = nativeWidth > 0 ? nativeWidth / display->width : unknownScale;
  return Rect{(x0 - display->x) * scale, (y0 - display->y) * scale, std::max((x1 - x0) * scale, 1.0),
              std::max((y1 - y0) * scale, 1.0)};
}

std::shared_ptr<FrontWindowTracker> FrontWindowTracker::make(std::string xDisplay) {
  return make(std::make_shared<SerialQueue>("halvorn.areas"), makeX11WindowSource(std::move(xDisplay)));
}

std::shared_ptr<FrontWindowTracker> FrontWindowTracker::make(std::shared_ptr<Queue> queue,
                                                             std::shared_ptr<WindowSource> source) {
  return std::shared_ptr<FrontWindowTracker>(new FrontWindowTracker(std::move(queue), std::move(source)));
}

FrontWindowTracker::FrontWindowTracker(std::shared_ptr<Queue> queue, std::shared_ptr<WindowSource> source)
    : queue_(std::move(queue)), source_(std::move(source)) {}

FrontWindowTracker::~FrontWindowTracker() { timer_.cancel(); }

void FrontWindowTracker::setOnArea(AreaHandler handler) {
  queue_->post([weak = weak_from_this(), handler = std::move(handler)]() mutable {
    if (auto self = weak.lock()) self->onArea_ = std::move(handler);
  });
}

void FrontWindowTracker::setWanted(StreamMessage::TrackedArea wanted, std::uint32_t display,
                                   int nativeWidth) {
  queue_->post([weak = weak_from_this(), wanted, display, nativeWidth] {
    auto self = weak.lock();
    if (!self) return;
    self->wanted_ = wanted;
    self->display_ = display;
    self->nativeWidth_ = nativeWidth;
    if (wanted.isEmpty()) {
      self->timer_.cancel();
      self->polling_ = false;
      ++self->generation_;
      self->last_.clear();
    } else if (!self->polling_) {
      self->polling_ = true;
      self->tick(++self->generation_);
    }
  });
}

void FrontWindowTracker::forgetFrontWindowAfter(HostTime delay) {
  queue_->postAfter(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->last_.erase(StreamMessage::TrackedArea::frontWindow.rawValue);
  });
}

void FrontWindowTracker::fitFrontWindow() {
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->source_->maximizeFrontWindow();
  });
}

void FrontWindowTracker::tick(std::uint64_t generation) {
  if (generation != generation_ || !polling_) return;
  timer_ = queue_->postAfter(pollInterval, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->tick(generation);
  });
  if (!wanted_.contains(StreamMessage::TrackedArea::frontWindow)) return;
  std::optional<Rect> area;
  if (auto window = source_->frontWindow())
    area = capturedArea(*window, source_->displayBounds(display_), nativeWidth_);
  report(StreamMessage::TrackedArea::frontWindow, area);
}

void FrontWindowTracker::report(StreamMessage::TrackedArea kind, std::optional<Rect> rect) {
  const HostTime now = queue_->now();
  if (auto found = last_.find(kind.rawValue);
      found != last_.end() && sameRect(found->second.rect, rect) && now - found->second.at < repeatInterval)
    return;
  last_[kind.rawValue] = Sent{rect, now};
  if (onArea_) onArea_(kind, rect);
}

}  // namespace halvorn
