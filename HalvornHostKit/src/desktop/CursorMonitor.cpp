#include "HalvornHostKit/desktop/CursorMonitor.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>

#include "HalvornHostKit/desktop/CursorPng.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/transfer/CursorShapes.h"
#include "capture/XcbConnection.h"

namespace halvorn {

std::shared_ptr<CursorMonitor> CursorMonitor::make(std::shared_ptr<Queue> queue, std::string displayName) {
  if (!queue) queue = std::make_shared<SerialQueue>("halvorn.cursor");
  return std::shared_ptr<CursorMonitor>(new CursorMonitor(std::move(queue), std::move(displayName)));
}

CursorMonitor::CursorMonitor(std::shared_ptr<Queue> queue, std::string displayName)
    : queue_(std::move(queue)), displayName_(std::move(displayName)) {}

CursorMonitor::~CursorMonitor() { timer_.cancel(); }

std::uint16_t CursorMonitor::wireCoordinate(int pointer, int origin, double scale) {
  const double value = std::round(static_cast<double>(pointer - origin) * scale);  // halves away from zero
  return static_cast<std::uint16_t>(std::clamp(value, 0.0, 65535.0));
}

std::uint64_t CursorMonitor::rawHash(const Bytes& pixels, std::uint16_t hotX, std::uint16_t hotY) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::uint8_t byte : pixels) hash = (hash ^ byte) * 0x100000001b3ULL;
  return hash * 31 + (std::uint64_t{hotX} * 65536 + hotY);
}

std::uint32_t CursorMonitor::shapeID(std::uint64_t raw) {
  return (static_cast<std::uint32_t>(raw >> 32) ^ static_cast<std::uint32_t>(raw)) | 1U;
}

void CursorMonitor::start(std::uint32_t display, int pixelWidth) {
  // The owner sets the hooks just before, on its own thread: they travel with the start.
  queue_->post([weak = weak_from_this(), display, pixelWidth, shape = onShape, update = onUpdate] {
    if (auto self = weak.lock()) self->startOnQueue(display, pixelWidth, shape, update);
  });
}

void CursorMonitor::stop() {
  queue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->running_ = false;
    self->timer_.cancel();
  });
}

void CursorMonitor::startOnQueue(
    std::uint32_t display, int pixelWidth, std::function<void(const Shape&)> shapeHook,
    std::function<void(std::uint32_t, std::uint16_t, std::uint16_t, bool)> updateHook) {
  display_ = display;
  pixelWidth_ = pixelWidth;
  lastRawHash_ = 0;
  cursorChanged_ = true;
  bounds_.reset();
  shapeHook_ = std::move(shapeHook);
  updateHook_ = std::move(updateHook);
  if (running_) return;
  running_ = true;
  tick();
}

void CursorMonitor::scheduleTick() {
  timer_ = queue_->postAfter(tickInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
}

bool CursorMonitor::connect() {
  if (connection_ && !connection_->broken()) return true;
  connection_ = XcbConnection::open(displayName_);
  if (!connection_) return false;
  xcb_connection_t* c = connection_->get();
  const auto* extension = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!extension || !extension->present) {
    connection_.reset();
    return false;
  }
  XcbReply<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  if (!version) {
    connection_.reset();
    return false;
  }
  xfixesEvent_ = extension->first_event;
  xcb_xfixes_select_cursor_input(c, connection_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  xcb_flush(c);
  cursorChanged_ = true;
  return true;
}

void CursorMonitor::readEvents() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_->get())) {
    if ((event->response_type & 0x7F) == xfixesEvent_ + XCB_XFIXES_CURSOR_NOTIFY) cursorChanged_ = true;
    std::free(event);
  }
}

std::optional<CursorMonitor::Bounds> CursorMonitor::bounds() {
  if (!bounds_ || tick_ % ticksPerMonitorRefresh == 0) {
    bounds_.reset();
    for (const auto& monitor : connection_->monitors()) {
      if (monitor.id == display_) bounds_ = Bounds{monitor.x, monitor.y, monitor.width, monitor.height};
    }
    // Without RandR monitors the whole screen is the one display.
    if (!bounds_ && connection_->monitors().empty())
      bounds_ = Bounds{0, 0, connection_->screen()->width_in_pixels, connection_->screen()->height_in_pixels};
  }
  return bounds_;
}

void CursorMonitor::tick() {
  if (!running_) return;
  scheduleTick();
  ++tick_;
  if (!connect()) return;
  readEvents();
  const auto area = bounds();
  if (!area || area->width <= 0) return;
  const double scale = pixelWidth_ < 1 ? 1.0 : static_cast<double>(pixelWidth_) / area->width;
  if (tick_ % ticksPerShapeCheck == 1 && cursorChanged_) checkShape(scale);
  if (currentID_ == 0) return;
  xcb_connection_t* c = connection_->get();
  XcbReply<xcb_query_pointer_reply_t> pointer(
      xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr));
  if (!pointer) return;
  const int px = pointer->root_x, py = pointer->root_y;
  const bool inside =
      px >= area->x && px < area->x + area->width && py >= area->y && py < area->y + area->height;
  if (updateHook_)
    updateHook_(currentID_, wireCoordinate(px, area->x, scale), wireCoordinate(py, area->y, scale), inside);
}

void CursorMonitor::checkShape(double scale) {
  cursorChanged_ = false;
  xcb_connection_t* c = connection_->get();
  XcbReply<xcb_xfixes_get_cursor_image_reply_t> image(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!image) return;
  const int w = static_cast<int>(std::round(image->width * scale));
  const int h = static_cast<int>(std::round(image->height * scale));
  if (w <= 0 || h <= 0 || w > largestSide || h > largestSide) return;
  const auto* argb = xcb_xfixes_get_cursor_image_cursor_image(image.get());
  const auto count = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(image.get()));
  const Bytes bitmap = cursorBitmap(std::span(argb, count), image->width, image->height, w, h);
  const auto hotX = static_cast<std::uint16_t>(std::clamp(std::round(image->xhot * scale), 0.0, 65535.0));
  const auto hotY = static_cast<std::uint16_t>(std::clamp(std::round(image->yhot * scale), 0.0, 65535.0));
  const std::uint64_t raw = rawHash(bitmap, hotX, hotY);
  if (raw == lastRawHash_) return;
  lastRawHash_ = raw;
  const std::uint32_t id = shapeID(raw);
  if (shapes_.contains(id)) {
    currentID_ = id;
    return;
  }
  auto png = straightRgbaPng(bitmap, w, h);
  if (!png || png->size() > CursorShapes::maxPngBytes) return;
  if (shapes_.size() > maxShapes) shapes_.clear();
  const Shape& shape = shapes_[id] = Shape{id, hotX, hotY, std::move(*png)};
  if (shapeHook_) shapeHook_(shape);
  currentID_ = id;
}

}  // namespace halvorn
