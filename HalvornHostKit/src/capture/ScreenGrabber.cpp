#include "HalvornHostKit/capture/ScreenGrabber.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture/XcbConnection.h"

namespace halvorn {
namespace {

constexpr int bytesPerPixel = 4;
constexpr std::size_t segmentsKept = 2;  // one being converted, one being filled
constexpr std::uint32_t allPlanes = ~0U;

[[noreturn]] void fail(const std::string& message) { throw CaptureError(CaptureError::streamCode, message); }

bool hasExtension(xcb_connection_t* c, xcb_extension_t* id) {
  const auto* data = xcb_get_extension_data(c, id);
  return data && data->present;
}

// One System V segment attached to the server; detached when the last image using it goes.
struct ShmSegment {
  std::shared_ptr<XcbConnection> connection;
  xcb_shm_seg_t seg = 0;
  std::uint8_t* address = nullptr;
  std::size_t size = 0;

  ~ShmSegment() {
    if (seg && !connection->broken()) {
      xcb_shm_detach(connection->get(), seg);
      xcb_flush(connection->get());
    }
    if (address) shmdt(address);
  }

  static std::unique_ptr<ShmSegment> make(const std::shared_ptr<XcbConnection>& connection,
                                          std::size_t size) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    auto segment = std::make_unique<ShmSegment>();
    segment->connection = connection;
    segment->address = static_cast<std::uint8_t*>(address);
    segment->size = size;
    const xcb_shm_seg_t seg = xcb_generate_id(connection->get());
    XcbReply<xcb_generic_error_t> error(
        xcb_request_check(connection->get(),
                          xcb_shm_attach_checked(connection->get(), seg, static_cast<std::uint32_t>(id), 0)));
    // Marked for removal now: it goes away once both ends have detached, even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (error) return nullptr;
    segment->seg = seg;
    return segment;
  }
};

struct SegmentPool {
  std::mutex mutex;
  std::vector<std::unique_ptr<ShmSegment>> free;
};

struct PooledImage : GrabbedImage {
  std::unique_ptr<ShmSegment> segment;
  std::weak_ptr<SegmentPool> pool;
  XcbReply<xcb_get_image_reply_t> reply;  // the plain GetImage path keeps its reply

  ~PooledImage() {
    auto owner = pool.lock();
    if (!owner || !segment) return;
    std::lock_guard lock(owner->mutex);
    if (owner->free.size() < segmentsKept) owner->free.push_back(std::move(segment));
  }
};

}  // namespace

struct ScreenGrabber::State {
  std::shared_ptr<XcbConnection> connection;
  int x = 0, y = 0, width = 0, height = 0;
  bool showsCursor = false;
  bool sharedMemory = false;
  std::shared_ptr<SegmentPool> pool = std::make_shared<SegmentPool>();

  bool damageAvailable = false;
  std::uint8_t damageEvent = 0;
  xcb_damage_damage_t damage = 0;
  xcb_xfixes_region_t damageRegion = 0;
  bool xfixesAvailable = false;

  bool grabbedOnce = false;
  bool dirty = true;
  XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursor;  // fetched by hasChanges, drawn by grab
  std::uint32_t drawnCursorSerial = 0;
  int drawnCursorX = -1, drawnCursorY = -1;

  xcb_connection_t* c() const { return connection->get(); }

  bool intersects(const xcb_rectangle_t& r) const {
    return r.x < x + width && r.x + r.width > x && r.y < y + height && r.y + r.height > y;
  }

  void readDamage() {
    // The region collects what was drawn since the last look; only our area counts.
    xcb_damage_subtract(c(), damage, XCB_NONE, damageRegion);
    XcbReply<xcb_xfixes_fetch_region_reply_t> region(
        xcb_xfixes_fetch_region_reply(c(), xcb_xfixes_fetch_region(c(), damageRegion), nullptr));
    if (!region) {
      dirty = true;
      return;
    }
    const auto* rects = xcb_xfixes_fetch_region_rectangles(region.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
    for (int i = 0; i < count; ++i) {
      if (intersects(rects[i])) dirty = true;
    }
  }

  void drawCursor(std::uint8_t* pixels, int stride) const {
    if (!cursor) return;
    const auto* argb = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    const int cw = cursor->width, ch = cursor->height;
    const int left = cursor->x - cursor->xhot - x;
    const int top = cursor->y - cursor->yhot - y;
    for (int row = std::max(0, -top); row < ch && top + row < height; ++row) {
      std::uint8_t* out = pixels + static_cast<std::ptrdiff_t>(stride) * (top + row);
      for (int col = std::max(0, -left); col < cw && left + col < width; ++col) {
        const std::uint32_t p = argb[static_cast<std::ptrdiff_t>(row) * cw + col];
        const std::uint32_t alpha = p >> 24;
        if (alpha == 0) continue;
        std::uint8_t* d = out + static_cast<std::ptrdiff_t>(left + col) * bytesPerPixel;
        // The cursor's colours are premultiplied by its alpha.
        for (int channel = 0; channel < 3; ++channel) {
          const std::uint32_t source = (p >> (8 * channel)) & 0xFF;
          d[channel] = static_cast<std::uint8_t>(
              std::min<std::uint32_t>(255, source + d[channel] * (255 - alpha) / 255));
        }
      }
    }
  }
};

ScreenGrabber::ScreenGrabber(const std::string& displayName, const Monitor& area, bool showsCursor)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.connection = XcbConnection::open(displayName);
  if (!s.connection) fail("The X server cannot be reached");
  xcb_connection_t* c = s.c();
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_screen_t* screen = s.connection->screen();

  bool formatFits = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == screen->root_depth && it.data->bits_per_pixel == 32) formatFits = true;
  }
  if (!formatFits || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    fail("The screen's pixel format cannot be captured");

  s.x = std::max(0, area.x);
  s.y = std::max(0, area.y);
  s.width = std::min<int>(area.x + area.width, screen->width_in_pixels) - s.x;
  s.height = std::min<int>(area.y + area.height, screen->height_in_pixels) - s.y;
  if (s.width <= 0 || s.height <= 0) fail("The display lies outside the screen");
  s.showsCursor = showsCursor;

  if (hasExtension(c, &xcb_shm_id)) {
    XcbReply<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    if (version) {
      if (auto segment =
              ShmSegment::make(s.connection, static_cast<std::size_t>(s.width) * s.height * bytesPerPixel)) {
        s.sharedMemory = true;
        s.pool->free.push_back(std::move(segment));
      }
    }
  }
  if (hasExtension(c, &xcb_xfixes_id)) {
    XcbReply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    s.xfixesAvailable = version && version->major_version >= 2;
  }
  if (s.xfixesAvailable && hasExtension(c, &xcb_damage_id)) {
    XcbReply<xcb_damage_query_version_reply_t> version(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (version) {
      s.damageAvailable = true;
      s.damageEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
      s.damage = xcb_generate_id(c);
      xcb_damage_create(c, s.damage, s.connection->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      s.damageRegion = xcb_generate_id(c);
      xcb_xfixes_create_region(c, s.damageRegion, 0, nullptr);
    }
  }
  xcb_flush(c);
  if (s.connection->broken()) fail("The X connection broke");
}

ScreenGrabber::~ScreenGrabber() {
  auto& s = *state_;
  if (s.damageAvailable && !s.connection->broken()) {
    xcb_damage_destroy(s.c(), s.damage);
    xcb_xfixes_destroy_region(s.c(), s.damageRegion);
    xcb_flush(s.c());
  }
}

int ScreenGrabber::width() const { return state_->width; }
int ScreenGrabber::height() const { return state_->height; }
bool ScreenGrabber::usesSharedMemory() const { return state_->sharedMemory; }

bool ScreenGrabber::hasChanges() {
  auto& s = *state_;
  if (s.connection->broken()) fail("The X connection broke");
  bool damaged = false;
  while (auto* event = xcb_poll_for_event(s.c())) {
    if (s.damageAvailable && (event->response_type & 0x7F) == s.damageEvent + XCB_DAMAGE_NOTIFY)
      damaged = true;
    std::free(event);
  }
  if (!s.damageAvailable) s.dirty = true;
  if (damaged) s.readDamage();
  if (s.showsCursor && s.xfixesAvailable) {
    s.cursor.reset(xcb_xfixes_get_cursor_image_reply(s.c(), xcb_xfixes_get_cursor_image(s.c()), nullptr));
    if (s.cursor && (s.cursor->cursor_serial != s.drawnCursorSerial || s.cursor->x != s.drawnCursorX ||
                     s.cursor->y != s.drawnCursorY)) {
      s.dirty = true;
    }
  }
  return s.dirty || !s.grabbedOnce;
}

std::shared_ptr<const GrabbedImage> ScreenGrabber::grab() {
  auto& s = *state_;
  if (s.connection->broken()) fail("The X connection broke");
  xcb_connection_t* c = s.c();
  // Changes from here on belong to the next grab.
  s.dirty = false;
  if (s.damageAvailable) {
    xcb_damage_subtract(c, s.damage, XCB_NONE, XCB_NONE);
  }
  if (s.showsCursor && !s.cursor && s.xfixesAvailable) {
    s.cursor.reset(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  }

  auto image = std::make_shared<PooledImage>();
  image->width = s.width;
  image->height = s.height;
  image->stride = s.width * bytesPerPixel;
  std::uint8_t* pixels = nullptr;
  if (s.sharedMemory) {
    {
      std::lock_guard lock(s.pool->mutex);
      if (!s.pool->free.empty()) {
        image->segment = std::move(s.pool->free.back());
        s.pool->free.pop_back();
      }
    }
    if (!image->segment) {
      image->segment = ShmSegment::make(s.connection, static_cast<std::size_t>(image->stride) * s.height);
      if (!image->segment) fail("No shared memory for the capture");
    }
    image->pool = s.pool;
    XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, s.connection->root(), static_cast<std::int16_t>(s.x),
                          static_cast<std::int16_t>(s.y), static_cast<std::uint16_t>(s.width),
                          static_cast<std::uint16_t>(s.height), allPlanes, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          image->segment->seg, 0),
        nullptr));
    if (!reply || reply->size < static_cast<std::uint32_t>(image->stride) * s.height)
      fail("The screen could not be read");
    pixels = image->segment->address;
  } else {
    image->reply.reset(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s.connection->root(), static_cast<std::int16_t>(s.x),
                      static_cast<std::int16_t>(s.y), static_cast<std::uint16_t>(s.width),
                      static_cast<std::uint16_t>(s.height), allPlanes),
        nullptr));
    if (!image->reply || xcb_get_image_data_length(image->reply.get()) < image->stride * s.height) {
      fail("The screen could not be read");
    }
    pixels = xcb_get_image_data(image->reply.get());
  }
  if (s.showsCursor && s.cursor) {
    s.drawCursor(pixels, image->stride);
    s.drawnCursorSerial = s.cursor->cursor_serial;
    s.drawnCursorX = s.cursor->x;
    s.drawnCursorY = s.cursor->y;
  }
  s.cursor.reset();
  s.grabbedOnce = true;
  image->data = pixels;
  return image;
}

}  // namespace halvorn
