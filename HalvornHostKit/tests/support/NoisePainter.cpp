/*
 * Keeps an X root window changing by drawing random cells from a background thread. The
 * constructor connects, creates a graphics context and starts run(), which fills one strip buffer
 * after another, sends each to the server and waits for a reply before counting the screen as
 * painted. The destructor stops and joins that thread before closing the connection it draws
 * through.
 */
#include "support/NoisePainter.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace halvorn::testing {

namespace {
constexpr std::uint32_t bytesPerPixel = 4;
constexpr std::uint32_t requestHeaderBytes = 64;
constexpr std::uint32_t rgbMask = 0x00FFFFFF;
}  // namespace

NoisePainter::NoisePainter(const std::string& display, std::chrono::microseconds interval, std::uint32_t cell)
    : interval_(interval), cell_(std::max<std::uint32_t>(cell, 1)) {
  connection_ = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  // On failure `screen_` stays null, which ok() reports, and no thread starts; the connection
  // object still has to be disconnected by the destructor.
  if (xcb_connection_has_error(connection_)) return;
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  gc_ = xcb_generate_id(connection_);
  xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
  thread_ = std::thread([this] { run(); });
}

NoisePainter::~NoisePainter() {
  // The flag is read between screens, so the join can last for the rest of a paint and its sleep.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (connection_) xcb_disconnect(connection_);
}

void NoisePainter::run() {
  const std::uint32_t width = screen_->width_in_pixels;
  const std::uint32_t height = screen_->height_in_pixels;
  // Strips of whole cells, small enough for one request (the limit counts 4-byte units).
  const std::uint32_t limit = xcb_get_maximum_request_length(connection_) * 4 - requestHeaderBytes;
  // Rounded down to whole cells, but at least one: with 262076 bytes, a width of 1920 and cells of
  // 16, 34 rows fit and 32 are used.
  const std::uint32_t fitting = std::max<std::uint32_t>(limit / (width * bytesPerPixel) / cell_, 1) * cell_;
  const std::uint32_t stripRows = std::min(fitting, height);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * stripRows);
  // Xorshift needs a nonzero state, and the fixed seed repeats the same noise in each run.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;  // xorshift: fast enough for whole screens at 60 Hz
  const auto random = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state) & rgbMask;
  };
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    for (std::uint32_t top = 0; top < height; top += stripRows) {
      // The last strip may be shorter: 1080 rows in strips of 32 end with one of 24.
      const std::uint32_t rows = std::min(stripRows, height - top);
      for (std::uint32_t y = 0; y < rows; y += cell_) {
        std::uint32_t* row = pixels.data() + static_cast<std::size_t>(y) * width;
        for (std::uint32_t x = 0; x < width; x += cell_)
          std::fill_n(row + x, std::min(cell_, width - x), random());
        // Only a cell's first row is drawn at random; copying it down makes the cells square.
        for (std::uint32_t copy = y + 1; copy < std::min(y + cell_, rows); ++copy) {
          std::copy_n(row, width, pixels.data() + static_cast<std::size_t>(copy) * width);
        }
      }
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), 0,
                    static_cast<std::int16_t>(top), 0, screen_->root_depth, width * rows * bytesPerPixel,
                    reinterpret_cast<const std::uint8_t*>(pixels.data()));
    }
    // A round trip: the server has taken the whole screen before the next one is made.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    ++painted_;
    next += interval_;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // fell behind: no catch-up burst
    std::this_thread::sleep_until(next);
  }
}

}  // namespace halvorn::testing
