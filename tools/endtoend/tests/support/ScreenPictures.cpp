#include "support/ScreenPictures.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "HalvornHostKit/capture/FrameConverter.h"
#include "HalvornTestTools/PngFile.h"

namespace halvorn::testing {

namespace {
constexpr int markerHalfHeight = 16;
constexpr int markerStripe = 8;
constexpr std::uint8_t light = 230;
constexpr std::uint8_t dark = 20;
constexpr int drawStripRows = 16;  // rows per PutImage request, well under the request limit

// Tells whether a row lies near a boundary between equal bands, for two, three and four bands at
// once, so one picture serves each of these counts. At height 1080 the boundaries are 540, 360,
// 720, 270 and 810, and the one at 540 covers rows 524 to 555.
bool inMarker(int y, int height) {
  for (int bands = 2; bands <= 4; ++bands) {
    for (int k = 1; k < bands; ++k) {
      const int boundary = height * k / bands;
      if (y >= boundary - markerHalfHeight && y < boundary + markerHalfHeight) return true;
    }
  }
  return false;
}

// xcb_connect returns an object even when it fails, so ok() must be checked before screen(), and
// the disconnect is due either way.
struct Connection {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  ~Connection() { xcb_disconnect(connection); }
  bool ok() const { return xcb_connection_has_error(connection) == 0; }
  xcb_screen_t* screen() const { return xcb_setup_roots_iterator(xcb_get_setup(connection)).data; }
};
}  // namespace

KnownPicture::KnownPicture(int width, int height)
    : width_(width), height_(height), background_(static_cast<std::size_t>(width) * 2 * height * 3) {
  const int period = 2 * width;
  constexpr double waves = 11;  // whole waves per period, so the pattern repeats seamlessly
  for (int y = 0; y < height; ++y) {
    for (int u = 0; u < period; ++u) {
      auto* p = &background_[(static_cast<std::size_t>(y) * period + u) * 3];
      // With width 1000 the ramp climbs to 1000 at u = 1000 and is back at 1 at u = 1999, next to
      // the 0 where the period starts again.
      const int ramp = u < width ? u : period - u;  // a triangle: no edge where it repeats
      p[0] = static_cast<std::uint8_t>(40 + 170 * ramp / width);
      p[1] = static_cast<std::uint8_t>(40 + 170 * y / height);
      // The wave stays between 60 and 180, so the conversion to a byte cannot wrap.
      p[2] = static_cast<std::uint8_t>(120 + 60 * std::sin(2 * std::numbers::pi * waves * u / period) *
                                                 std::cos(y / 70.0));
    }
  }
}

RgbPicture KnownPicture::at(int offset, std::uint16_t number) const {
  const int period = 2 * width_;
  // The remainder of a negative number is negative in C++, hence the second step: with width 1000,
  // offset -12 becomes 1988.
  const int shift = ((offset % period) + period) % period;
  RgbPicture picture{width_, height_,
                     std::vector<std::uint8_t>(static_cast<std::size_t>(width_) * height_ * 3)};
  for (int y = 0; y < height_; ++y) {
    std::uint8_t* row = &picture.rgb[static_cast<std::size_t>(y) * width_ * 3];
    // Marker rows ignore the offset, so they stand still while the background scrolls.
    if (inMarker(y, height_)) {
      std::fill(row, row + static_cast<std::ptrdiff_t>(width_) * 3,
                (y % (2 * markerStripe)) < markerStripe ? light : dark);
    } else {
      const std::uint8_t* source = &background_[static_cast<std::size_t>(y) * period * 3];
      // The window may run past the end of the period. With width 1000 and shift 1988, 12 pixels
      // come from the end of the row and 988 from its start; at shift 500 the second copy is
      // empty.
      const int first = std::min(width_, period - shift);
      std::copy_n(source + static_cast<std::ptrdiff_t>(shift) * 3, first * 3, row);
      std::copy_n(source, (width_ - first) * 3, row + static_cast<std::ptrdiff_t>(first) * 3);
    }
    if (y < stampHeight) {
      // Painted last, over background and markers alike, with the highest bit on the left. Blocks
      // beyond the right edge are cut off.
      for (int bit = 0; bit < stampBits && bit * stampBlockWidth < width_; ++bit) {
        const std::uint8_t level = ((number >> (stampBits - 1 - bit)) & 1) != 0 ? light : dark;
        const int end = std::min(width_, (bit + 1) * stampBlockWidth);
        std::fill(row + static_cast<std::ptrdiff_t>(bit) * stampBlockWidth * 3,
                  row + static_cast<std::ptrdiff_t>(end) * 3, level);
      }
    }
  }
  return picture;
}

// The display is the one named by $DISPLAY; none is returned when it cannot be reached.
std::optional<std::pair<int, int>> screenSize() {
  Connection x;
  if (!x.ok()) return std::nullopt;
  return std::pair{static_cast<int>(x.screen()->width_in_pixels),
                   static_cast<int>(x.screen()->height_in_pixels)};
}

bool drawOnScreen(const RgbPicture& picture) {
  Connection x;
  if (!x.ok()) return false;
  xcb_screen_t* screen = x.screen();
  const int width = std::min<int>(picture.width, screen->width_in_pixels);
  const int height = std::min<int>(picture.height, screen->height_in_pixels);
  // Drawn off screen first and copied in one request, so a capture never sees half of it.
  const xcb_pixmap_t pixmap = xcb_generate_id(x.connection);
  xcb_create_pixmap(x.connection, screen->root_depth, pixmap, screen->root, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height));
  const xcb_gcontext_t gc = xcb_generate_id(x.connection);
  xcb_create_gc(x.connection, gc, pixmap, 0, nullptr);
  std::vector<std::uint8_t> strip(static_cast<std::size_t>(width) * drawStripRows * 4);
  // The last strip may be shorter: at height 1080 it has 8 rows.
  for (int top = 0; top < height; top += drawStripRows) {
    const int rows = std::min(drawStripRows, height - top);
    for (int y = 0; y < rows; ++y) {
      for (int column = 0; column < width; ++column) {
        // Source rows are picture.width long but strip rows only the clipped width, so a picture
        // wider than the screen loses its right side.
        const auto* s = &picture.rgb[(static_cast<std::size_t>(top + y) * picture.width + column) * 3];
        auto* d = &strip[(static_cast<std::size_t>(y) * width + column) * 4];
        // The bytes go out as blue, green, red and one unused.
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 0;
      }
    }
    xcb_put_image(x.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(width),
                  static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(top), 0, screen->root_depth,
                  static_cast<std::uint32_t>(static_cast<std::size_t>(width) * rows * 4), strip.data());
  }
  xcb_copy_area(x.connection, pixmap, screen->root, gc, 0, 0, 0, 0, static_cast<std::uint16_t>(width),
                static_cast<std::uint16_t>(height));
  xcb_free_gc(x.connection, gc);
  xcb_free_pixmap(x.connection, pixmap);
  // A round trip: every request before it has been handled.
  std::free(xcb_get_input_focus_reply(x.connection, xcb_get_input_focus(x.connection), nullptr));
  return x.ok();
}

std::optional<std::uint16_t> readStamp(const PixelBuffer& picture, int screenWidth) {
  const auto rgb = PngFile::rgb(picture);
  const int width = picture.width();
  if (rgb.empty() || screenWidth <= 0 || width > screenWidth) return std::nullopt;
  const double scale = static_cast<double>(width) / screenWidth;
  // Samples are taken at the centre of each scaled block, farthest from the edges that scaling and
  // coding blur.
  const int y = static_cast<int>(stampHeight * scale / 2);
  const int middle = (light + dark) / 2;
  // With 230 and 20 the middle is 125 and the margin 52, so a level from 74 to 176 makes the whole
  // stamp unreadable.
  const int margin = (light - dark) / 4;  // a block this close to grey is not a bit
  std::uint16_t number = 0;
  for (int bit = 0; bit < stampBits; ++bit) {
    const int x = static_cast<int>((bit + 0.5) * stampBlockWidth * scale);
    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    const int level = (p[0] + p[1] + p[2]) / 3;
    if (std::abs(level - middle) < margin) return std::nullopt;
    number = static_cast<std::uint16_t>((number << 1) | (level > middle ? 1 : 0));
  }
  return number;
}

RgbPicture scaledLikeCapture(const RgbPicture& picture, int width, int height) {
  std::vector<std::uint8_t> bgra(picture.rgb.size() / 3 * 4);
  for (std::size_t i = 0; i < picture.rgb.size() / 3; ++i) {
    bgra[i * 4] = picture.rgb[i * 3 + 2];
    bgra[i * 4 + 1] = picture.rgb[i * 3 + 1];
    bgra[i * 4 + 2] = picture.rgb[i * 3];
  }
  // The reference goes through a converter too, so it has the size psnr needs and scaling is not
  // counted as coding loss.
  FrameConverter converter(FrameConverter::Quality::fast);
  const auto scaled = converter.convert(bgra.data(), picture.width * 4, picture.width, picture.height,
                                        PixelFormat::bgra, PixelSize{width, height});
  return RgbPicture{width, height, PngFile::rgb(*scaled)};
}

double psnr(const RgbPicture& expected, const PixelBuffer& decoded) {
  const auto actual = PngFile::rgb(decoded);
  // Pictures of different size score 0, which fails any positive floor.
  if (actual.size() != expected.rgb.size() || actual.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double d = static_cast<double>(actual[i]) - expected.rgb[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(actual.size());
  // Identical pictures would divide by zero and get 99 instead. A mean squared error of 65.025
  // gives 30 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace halvorn::testing
