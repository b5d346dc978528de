// labels: x11;threaded
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "HalvornHostKit/capture/ScreenCapturer.h"
#include "HalvornHostKit/capture/ScreenGrabber.h"
#include "support/FrameSink.h"
#include "support/RandrMonitor.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;

struct Rgb {
  std::uint8_t r, g, b;
};
using Pattern = std::function<Rgb(int x, int y)>;

// Draws on the root window and declares RandR monitors over parts of it, so that the
// capture's own display list sees them. Monitors are removed again at the end.
class XScreen {
 public:
  XScreen() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
    free(xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
  }
  ~XScreen() {
    for (auto atom : monitors_) xcb_randr_delete_monitor(connection_, screen_->root, atom);
    xcb_aux_sync();
    xcb_disconnect(connection_);
  }
  bool ok() const { return screen_ != nullptr && !xcb_connection_has_error(connection_); }

  std::uint32_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr);
    const std::uint32_t a = reply ? reply->atom : 0;
    free(reply);
    return a;
  }

  std::uint32_t addMonitor(const std::string& name, int x, int y, int width, int height) {
    const std::uint32_t id = atom(name);
    xcb_randr_monitor_info_t info{};
    info.name = id;
    info.x = static_cast<std::int16_t>(x);
    info.y = static_cast<std::int16_t>(y);
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(height);
    info.width_in_millimeters = static_cast<std::uint32_t>(width / 4);
    info.height_in_millimeters = static_cast<std::uint32_t>(height / 4);
    EXPECT_TRUE(testing::declareMonitor(connection_, screen_->root, info))
        << "the X server refused a RandR monitor";
    monitors_.push_back(id);
    return id;
  }

  void draw(int x0, int y0, int width, int height, const Pattern& pattern) {
    constexpr int rowsPerRequest = 32;  // well below the request size limit
    std::vector<std::uint8_t> data;
    for (int top = 0; top < height; top += rowsPerRequest) {
      const int rows = std::min(rowsPerRequest, height - top);
      data.assign(static_cast<std::size_t>(width) * rows * 4, 0);
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < width; ++x) {
          const Rgb c = pattern(x, top + y);
          auto* p = &data[(static_cast<std::size_t>(y) * width + x) * 4];
          p[0] = c.b;
          p[1] = c.g;
          p[2] = c.r;
        }
      }
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows),
                    static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0 + top), 0,
                    screen_->root_depth, static_cast<std::uint32_t>(data.size()), data.data());
    }
    xcb_aux_sync();
  }

  // A mapped window filled with one colour, as an application draws (not on the root).
  void fillWindow(int x, int y, int width, int height, Rgb colour) {
    const xcb_window_t window = xcb_generate_id(connection_);
    const std::uint32_t values[] = {1};  // override-redirect: placed where asked
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(connection_, window);
    const xcb_gcontext_t gc = xcb_generate_id(connection_);
    const std::uint32_t pixel = static_cast<std::uint32_t>(colour.r) << 16 | colour.g << 8 | colour.b;
    xcb_create_gc(connection_, gc, window, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(connection_, window, gc, 1, &all);
    xcb_free_gc(connection_, gc);
    xcb_aux_sync();
  }

  void warpPointer(int x, int y) {
    xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    xcb_aux_sync();
  }

  // A crosshair from the core cursor font as the root window's cursor.
  void useCrosshairCursor() {
    constexpr std::uint16_t crosshairGlyph = 34;
    const xcb_font_t font = xcb_generate_id(connection_);
    xcb_open_font(connection_, font, 6, "cursor");
    const xcb_cursor_t cursor = xcb_generate_id(connection_);
    xcb_create_glyph_cursor(connection_, cursor, font, font, crosshairGlyph, crosshairGlyph + 1, 0, 0, 0,
                            0xFFFF, 0xFFFF, 0xFFFF);
    xcb_change_window_attributes(connection_, screen_->root, XCB_CW_CURSOR, &cursor);
    xcb_free_cursor(connection_, cursor);
    xcb_close_font(connection_, font);
    xcb_aux_sync();
  }

 private:
  void xcb_aux_sync() {
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
  std::vector<std::uint32_t> monitors_;
};

Rgb noise(int x, int y) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093U ^ static_cast<std::uint32_t>(y) * 19349663U;
  h ^= h >> 13;
  h *= 0x5bd1e995U;
  h ^= h >> 15;
  return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
          static_cast<std::uint8_t>(h >> 16)};
}

// Smooth colour ramps: what 4:2:0 keeps nearly intact.
Rgb ramps(int x, int y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y * 2),
          static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.02 + y * 0.03))};
}

// One-pixel colour stripes: chroma detail that only 4:4:4 keeps.
Rgb stripes(int x, int y) {
  static const Rgb colours[] = {{220, 40, 40}, {40, 200, 60}, {50, 60, 230}, {230, 220, 30}};
  return colours[(x + (y / 3)) % 4];
}

struct YCbCr {
  double y, cb, cr;
};
// BT.709, limited range.
YCbCr toYCbCr(Rgb c) {
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double ey = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * ey, 128 + 224 * (b - ey) / 1.8556, 128 + 224 * (r - ey) / 1.5748};
}

double psnr(double squaredErrorSum, std::size_t samples) {
  if (squaredErrorSum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (squaredErrorSum / static_cast<double>(samples)));
}

struct PlanePsnr {
  double y, cb, cr;
};

PlanePsnr comparePlanes(const PixelBuffer& frame, const Pattern& pattern) {
  const int w = frame.width(), h = frame.height();
  const bool subsampled = frame.format() == PixelFormat::nv12 || frame.format() == PixelFormat::yuv420p;
  const bool interleaved = frame.planes() == 2;
  double ey = 0, ecb = 0, ecr = 0;
  std::size_t chromaSamples = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double d = frame.row(0, y)[x] - toYCbCr(pattern(x, y)).y;
      ey += d * d;
    }
  }
  const int cw = subsampled ? w / 2 : w, ch = subsampled ? h / 2 : h;
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      YCbCr expected{0, 0, 0};
      const int n = subsampled ? 2 : 1;
      for (int dy = 0; dy < n; ++dy) {
        for (int dx = 0; dx < n; ++dx) {
          const auto v = toYCbCr(pattern(x * n + dx, y * n + dy));
          expected.cb += v.cb / (n * n);
          expected.cr += v.cr / (n * n);
        }
      }
      const int cb = interleaved ? frame.row(1, y)[2 * x] : frame.row(1, y)[x];
      const int cr = interleaved ? frame.row(1, y)[2 * x + 1] : frame.row(2, y)[x];
      ecb += (cb - expected.cb) * (cb - expected.cb);
      ecr += (cr - expected.cr) * (cr - expected.cr);
      ++chromaSamples;
    }
  }
  return {psnr(ey, static_cast<std::size_t>(w) * h), psnr(ecb, chromaSamples), psnr(ecr, chromaSamples)};
}

class ScreenCapturerX11 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(screen.ok()) << "needs an X server on $DISPLAY"; }

  // Without a format, frames are yuv444p for 4:4:4 streams and yuv420p otherwise.
  static std::shared_ptr<ScreenCapturer> makeCapturer(std::optional<PixelFormat> format, FrameSink& frames) {
    ScreenCapturer::Options options;
    options.pixelFormat = format;
    options.capturesAudio = false;
    auto capturer = ScreenCapturer::make(std::move(options));
    capturer->setOnFrame([&frames](PixelBufferRef b, HostTime t) { frames(std::move(b), t); });
    return capturer;
  }
  std::shared_ptr<ScreenCapturer> makeCapturer(std::optional<PixelFormat> format) {
    return makeCapturer(format, sink);
  }

  // A monitor of its own in a corner that other tests leave alone.
  std::uint32_t testMonitor(const std::string& name, int width, int height) {
    return screen.addMonitor("HALVORN-CAPTURE-" + name, areaX, areaY, width, height);
  }

  static constexpr int areaX = 1920 - 400;
  static constexpr int areaY = 1080 - 240;
  XScreen screen;
  FrameSink sink;
};

TEST_F(ScreenCapturerX11, BgraFramesArePixelExact) {
  const auto id = testMonitor("EXACT", 320, 200);
  screen.draw(areaX, areaY, 320, 200, noise);
  auto capturer = makeCapturer(PixelFormat::bgra);
  capturer->start(id, false, false, 60);
  EXPECT_EQ(capturer->displayID(), id);
  EXPECT_EQ(capturer->nativeWidth(), 320);
  auto frame = sink.waitFor(1);
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ(frame->format(), PixelFormat::bgra);
  ASSERT_EQ(frame->width(), 320);
  ASSERT_EQ(frame->height(), 200);
  int wrong = 0;
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 320; ++x) {
      const Rgb c = noise(x, y);
      const std::uint8_t* p = frame->row(0, y) + 4 * x;
      if (p[0] != c.b || p[1] != c.g || p[2] != c.r || p[3] != 255) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  capturer->stop();
}

TEST_F(ScreenCapturerX11, YCbCrFramesStayCloseToThePattern) {
  struct Case {
    PixelFormat format;
    bool yuv444;
    Pattern pattern;
    double minimumPsnr;
  };
  const Case cases[] = {
      {PixelFormat::yuv420p, false, ramps, 48},
      {PixelFormat::yuv444p, true, ramps, 48},
      {PixelFormat::yuv444p, true, stripes, 48},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const auto id = testMonitor("YUV" + std::to_string(n++), 256, 128);
    screen.draw(areaX, areaY, 256, 128, c.pattern);
    FrameSink frames;
    auto capturer = makeCapturer(std::nullopt, frames);
    capturer->start(id, false, c.yuv444, 60);
    auto frame = frames.waitFor(1);
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->format(), c.format);
    EXPECT_EQ(frame->range(), ColorRange::video);
    const auto quality = comparePlanes(*frame, c.pattern);
    EXPECT_GE(quality.y, c.minimumPsnr + 2);
    EXPECT_GE(quality.cb, c.minimumPsnr);
    EXPECT_GE(quality.cr, c.minimumPsnr);
    capturer->stop();
  }
}

TEST_F(ScreenCapturerX11, FourTwoZeroLosesTheStripesThatFourFourFourKeeps) {
  // Shows that the stripes are a fair test of 4:4:4: each pixel's own chroma is lost in 4:2:0.
  const auto id = testMonitor("LOSSY", 256, 128);
  screen.draw(areaX, areaY, 256, 128, stripes);
  auto capturer = makeCapturer(std::nullopt);
  capturer->start(id, false, false, 60);
  auto frame = sink.waitFor(1);
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ(frame->format(), PixelFormat::yuv420p);
  double error = 0;
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 256; ++x) {
      const double d = frame->row(1, y / 2)[x / 2] - toYCbCr(stripes(x, y)).cb;
      error += d * d;
    }
  }
  EXPECT_LT(psnr(error, 256 * 128), 30);
  capturer->stop();
}

TEST_F(ScreenCapturerX11, AStillScreenGivesNoFramesAfterTheFirst) {
  const auto id = testMonitor("STILL", 200, 100);
  screen.draw(areaX, areaY, 200, 100, noise);
  auto capturer = makeCapturer(PixelFormat::bgra);
  capturer->start(id, false, false, 60);
  ASSERT_NE(sink.waitFor(1), nullptr);
  // Drawing outside the display is not a change of it.
  screen.draw(0, 0, 64, 64, ramps);
  std::this_thread::sleep_for(400ms);  // some 24 ticks
  EXPECT_EQ(sink.count(), 1u);
  screen.draw(areaX + 10, areaY + 10, 20, 20, [](int, int) { return Rgb{1, 2, 3}; });
  auto changed = sink.waitFor(2);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->row(0, 15)[4 * 15], 3);  // blue of the new square
  const auto times = sink.times();
  EXPECT_GT(times[1], times[0]);
  // Drawing inside a window on the display is a change as well.
  screen.fillWindow(areaX + 100, areaY + 20, 40, 40, {200, 100, 50});
  auto windowed = sink.waitForNext([](const PixelBuffer& f) { return f.row(0, 40)[4 * 120 + 2] == 200; });
  EXPECT_NE(windowed, nullptr);
  capturer->stop();
}

TEST_F(ScreenCapturerX11, ScaleGivesTheRoundedEvenSizes) {
  const auto id = testMonitor("SCALE", 1366, 768);
  auto capturer = makeCapturer(std::nullopt);
  capturer->setScale(0.5);
  capturer->start(id, false, false, 60);
  EXPECT_EQ(capturer->width(), 684);
  EXPECT_EQ(capturer->height(), 384);
  auto frame = sink.waitFor(1);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 684);
  EXPECT_EQ(frame->height(), 384);
  // A change of scale is delivered at once, even from a still screen.
  capturer->setScale(0.75);
  auto scaled = sink.waitFor(2);
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(scaled->width(), 1024);  // 1366 x 0.75 / 2 = 512.25
  EXPECT_EQ(scaled->height(), 576);
  EXPECT_THROW(capturer->setScale(0), std::invalid_argument);
  EXPECT_THROW(capturer->setScale(std::nan("")), std::invalid_argument);
  EXPECT_THROW(capturer->setScale(100), std::invalid_argument);
  EXPECT_EQ(capturer->width(), 1024);
  EXPECT_DOUBLE_EQ(capturer->scale(), 0.75);
  capturer->stop();
}

TEST_F(ScreenCapturerX11, ADisplayThatAppearsLaterIsCaptured) {
  const std::string name = "HALVORN-CAPTURE-LATER";
  const std::uint32_t id = screen.atom(name);
  for (const auto& d : ScreenCapturer::displays()) ASSERT_NE(d.id, id);
  auto capturer = makeCapturer(std::nullopt);
  std::thread plug([&] {
    std::this_thread::sleep_for(1s);
    screen.addMonitor(name, areaX, areaY, 240, 160);
  });
  capturer->start(id, false, false, 60);
  plug.join();
  EXPECT_EQ(capturer->displayID(), id);
  EXPECT_EQ(capturer->nativeWidth(), 240);
  auto frame = sink.waitFor(1);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 240);
  EXPECT_EQ(frame->height(), 160);
  bool listed = false;
  for (const auto& d : ScreenCapturer::displays()) {
    if (d.id == id) listed = d.name == name && d.width == 240 && d.height == 160;
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(ScreenCapturer::screenNames()[id], name);
  capturer->stop();
}

TEST_F(ScreenCapturerX11, TheCursorIsDrawnOnlyWhenAsked) {
  const auto id = testMonitor("CURSOR", 200, 100);
  const Rgb grey{90, 90, 90};
  screen.draw(areaX, areaY, 200, 100, [&](int, int) { return grey; });
  screen.useCrosshairCursor();
  screen.warpPointer(areaX + 100, areaY + 50);
  auto differing = [&](const PixelBuffer& frame) {
    int count = 0;
    for (int y = 0; y < frame.height(); ++y) {
      for (int x = 0; x < frame.width(); ++x) {
        const std::uint8_t* p = frame.row(0, y) + 4 * x;
        if (p[0] != grey.b || p[1] != grey.g || p[2] != grey.r) ++count;
      }
    }
    return count;
  };
  for (bool shows : {false, true}) {
    SCOPED_TRACE(shows);
    FrameSink frames;
    auto capturer = makeCapturer(PixelFormat::bgra, frames);
    capturer->start(id, shows, false, 60);
    auto frame = frames.waitFor(1);
    ASSERT_NE(frame, nullptr);
    if (shows) {
      EXPECT_GT(differing(*frame), 10);
      // Moving the pointer alone is a change while the cursor is drawn.
      screen.warpPointer(areaX + 40, areaY + 30);
      ASSERT_NE(frames.waitFor(2), nullptr);
    } else {
      EXPECT_EQ(differing(*frame), 0);
    }
    capturer->stop();
  }
}

TEST_F(ScreenCapturerX11, FrameRateZeroIsRefused) {
  const auto id = testMonitor("RATE", 64, 64);
  auto capturer = makeCapturer(std::nullopt);
  EXPECT_THROW(capturer->start(id, false, false, 0), std::invalid_argument);
  capturer->start(id, false, false, 30);
  EXPECT_THROW(capturer->setFrameRate(0), std::invalid_argument);
  EXPECT_THROW(capturer->setFrameRate(-5), std::invalid_argument);
  EXPECT_EQ(capturer->frameRate(), 30);
  capturer->setFrameRate(120);
  EXPECT_EQ(capturer->frameRate(), 120);
  EXPECT_NE(sink.waitFor(1), nullptr);
  capturer->stop();
}

TEST_F(ScreenCapturerX11, GrabberClipsToTheScreenAndImagesOutliveIt) {
  EXPECT_THROW(ScreenGrabber({}, Monitor{0, "", 3000, 0, 100, 100, false}, false), CaptureError);
  screen.draw(1900, 1060, 20, 20, noise);
  auto grabber =
      std::make_unique<ScreenGrabber>(std::string{}, Monitor{0, "", 1900, 1060, 100, 100, false}, false);
  EXPECT_EQ(grabber->width(), 20);
  EXPECT_EQ(grabber->height(), 20);
  EXPECT_TRUE(grabber->usesSharedMemory());
  EXPECT_TRUE(grabber->hasChanges());  // nothing grabbed yet
  auto first = grabber->grab();
  auto second = grabber->grab();
  EXPECT_NE(first->data, second->data);  // two segments while both are held
  grabber.reset();
  const Rgb c = noise(19, 19);
  const std::uint8_t* p = second->data + 19 * second->stride + 4 * 19;
  EXPECT_EQ(p[0], c.b);
  EXPECT_EQ(p[2], c.r);
}

}  // namespace
}  // namespace halvorn
