// labels: x11
// The cursor monitor on an X server of the test's own: a window with a cursor of known pixels
// and hot spot under the pointer, two RandR monitors side by side.

#include <gtest/gtest.h>
#include <png.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "HalvornHostKit/desktop/CursorMonitor.h"
#include "HalvornHostKit/desktop/CursorPng.h"
#include "HalvornStream/base/ManualQueue.h"
#include "support/PrivateXServer.h"
#include "support/RandrMonitor.h"

namespace halvorn {
namespace {

using testing::PrivateXServer;

constexpr int cursorSide = 16;
constexpr int hotX = 5;
constexpr int hotY = 7;

// The test cursor: an opaque red square with a blue cross through it, a transparent border of
// two pixels.
bool masked(int x, int y) { return x >= 2 && y >= 2 && x < cursorSide - 2 && y < cursorSide - 2; }
bool foreground(int x, int y) { return x != 8 && y != 8; }

struct Decoded {
  int width = 0, height = 0;
  Bytes rgba;
};

Decoded decodePng(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) out = {};
  return out;
}

class Desktop {
 public:
  explicit Desktop(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    std::free(
        xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
  }
  ~Desktop() { xcb_disconnect(connection_); }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t value = reply ? reply->atom : 0;
    std::free(reply);
    return value;
  }
  void monitor(xcb_atom_t name, int x, int y, int width, int height) {
    xcb_randr_monitor_info_t info{};
    info.name = name;
    info.x = static_cast<std::int16_t>(x);
    info.y = static_cast<std::int16_t>(y);
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(height);
    info.width_in_millimeters = static_cast<std::uint32_t>(width / 4);
    info.height_in_millimeters = static_cast<std::uint32_t>(height / 4);
    EXPECT_TRUE(testing::declareMonitor(connection_, screen_->root, info));
  }

  // A window over the whole screen whose cursor is the test cursor.
  void showCursor() {
    const xcb_pixmap_t source = bitmap(foreground);
    const xcb_pixmap_t mask = bitmap(masked);
    const xcb_cursor_t cursor = xcb_generate_id(connection_);
    xcb_create_cursor(connection_, cursor, source, mask, 65535, 0, 0, 0, 0, 65535, hotX, hotY);
    const xcb_window_t window = xcb_generate_id(connection_);
    const std::uint32_t values[] = {screen_->black_pixel, cursor};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, 0, 0,
                      screen_->width_in_pixels, screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_CURSOR, values);
    xcb_map_window(connection_, window);
    sync();
  }
  void warp(int x, int y) {
    xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
  }
  void sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

 private:
  xcb_pixmap_t bitmap(bool (*set)(int, int)) {
    const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, 1, pixmap, screen_->root, cursorSide, cursorSide);
    const xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, pixmap, 0, nullptr);
    // XY bitmap rows padded to 32 bits, least significant bit first on this server.
    std::vector<std::uint8_t> rows(cursorSide * 4, 0);
    for (int y = 0; y < cursorSide; ++y)
      for (int x = 0; x < cursorSide; ++x)
        if (set(x, y))
          rows[static_cast<std::size_t>(y) * 4 + x / 8] |= static_cast<std::uint8_t>(1 << (x % 8));
    xcb_put_image(connection_, XCB_IMAGE_FORMAT_XY_PIXMAP, pixmap, gc, cursorSide, cursorSide, 0, 0, 0, 1,
                  static_cast<std::uint32_t>(rows.size()), rows.data());
    return pixmap;
  }

  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
};

struct Update {
  std::uint32_t id;
  std::uint16_t x, y;
  bool inside;
};

class CursorMonitorX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    server = PrivateXServer::start(640, 480);
    if (!server) GTEST_SKIP() << "no Xvfb";
    desktop = std::make_unique<Desktop>(server->display());
    left = desktop->atom("H15-LEFT");
    right = desktop->atom("H15-RIGHT");
    desktop->monitor(left, 0, 0, 320, 480);
    desktop->monitor(right, 320, 0, 320, 480);
    desktop->showCursor();
    monitor = CursorMonitor::make(queue, server->display());
    monitor->onShape = [this](const CursorMonitoring::Shape& shape) { shapes.push_back(shape); };
    monitor->onUpdate = [this](std::uint32_t id, std::uint16_t x, std::uint16_t y, bool inside) {
      updates.push_back({id, x, y, inside});
    };
  }
  // Ticks until `done` or 3 s of real time, letting the X server's events come in.
  bool tickUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) {
      queue->advance(CursorMonitor::tickInterval);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  std::unique_ptr<PrivateXServer> server;
  std::unique_ptr<Desktop> desktop;
  xcb_atom_t left = 0, right = 0;
  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  std::shared_ptr<CursorMonitor> monitor;
  std::vector<CursorMonitoring::Shape> shapes;
  std::vector<Update> updates;
};

TEST_F(CursorMonitorX11, TheShapeUnderThePointerArrivesAsStraightPngWithItsHotSpot) {
  desktop->warp(100, 50);
  monitor->start(left, 320);
  queue->runUntilIdle();
  ASSERT_TRUE(tickUntil([&] { return !shapes.empty() && !updates.empty(); }));
  const auto& shape = shapes[0];
  EXPECT_EQ(shape.id % 2, 1U);
  EXPECT_EQ(shape.hotX, hotX);
  EXPECT_EQ(shape.hotY, hotY);
  const Decoded image = decodePng(shape.png);
  ASSERT_EQ(image.width, cursorSide);
  ASSERT_EQ(image.height, cursorSide);
  for (int y = 0; y < cursorSide; ++y) {
    for (int x = 0; x < cursorSide; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      const auto* p = &image.rgba[(static_cast<std::size_t>(y) * cursorSide + x) * 4];
      if (!masked(x, y)) {
        EXPECT_EQ(p[3], 0);
        continue;
      }
      EXPECT_EQ(p[3], 255);
      const bool red = foreground(x, y);
      EXPECT_EQ(p[0], red ? 255 : 0);
      EXPECT_EQ(p[2], red ? 0 : 255);
    }
  }
  // The position comes on the tick that found the shape.
  EXPECT_EQ(updates[0].id, shape.id);
  EXPECT_EQ(updates[0].x, 100);
  EXPECT_EQ(updates[0].y, 50);
  EXPECT_TRUE(updates[0].inside);
}

TEST_F(CursorMonitorX11, PositionsAreInCapturedPixelsOfTheWatchedMonitorWithTheInsideFlag) {
  desktop->warp(333, 41);
  // The right monitor captured at half its width: (13, 41) points become (6.5, 20.5) pixels.
  monitor->start(right, 160);
  queue->runUntilIdle();
  ASSERT_TRUE(tickUntil([&] { return !updates.empty(); }));
  EXPECT_EQ(updates.back().x, 7);
  EXPECT_EQ(updates.back().y, 21);
  EXPECT_TRUE(updates.back().inside);
  // Scaled by half, the shape is 8 pixels a side.
  ASSERT_FALSE(shapes.empty());
  EXPECT_EQ(decodePng(shapes[0].png).width, 8);
  EXPECT_EQ(shapes[0].hotX, 3);  // 2.5 rounds away from zero

  desktop->warp(10, 400);
  updates.clear();
  ASSERT_TRUE(tickUntil([&] { return !updates.empty() && !updates.back().inside; }));
  EXPECT_EQ(updates.back().x, 0);  // left of the monitor: clamped
  EXPECT_EQ(updates.back().y, 200);
}

TEST_F(CursorMonitorX11, AStoppedMonitorReportsNothingAndKeepsItsShapes) {
  desktop->warp(100, 50);
  monitor->start(left, 320);
  queue->runUntilIdle();
  ASSERT_TRUE(tickUntil([&] { return !shapes.empty(); }));
  monitor->stop();
  queue->runUntilIdle();
  updates.clear();
  queue->advance(CursorMonitor::tickInterval * 10);
  EXPECT_TRUE(updates.empty());
  // Started again, the same cursor is known: positions, but no second shape.
  monitor->start(left, 320);
  queue->runUntilIdle();
  ASSERT_TRUE(tickUntil([&] { return updates.size() > 3; }));
  EXPECT_EQ(shapes.size(), 1U);
}

TEST(CursorMonitorMath, CoordinatesRoundHalvesAwayFromZeroAndClamp) {
  EXPECT_EQ(CursorMonitor::wireCoordinate(13, 0, 0.5), 7);
  EXPECT_EQ(CursorMonitor::wireCoordinate(10, 320, 1.0), 0);
  EXPECT_EQ(CursorMonitor::wireCoordinate(70000, 0, 1.0), 65535);
  EXPECT_EQ(CursorMonitor::shapeID(0) % 2, 1U);
  EXPECT_NE(CursorMonitor::rawHash(Bytes(16, 1), 1, 2), CursorMonitor::rawHash(Bytes(16, 1), 2, 1));
}

TEST(CursorPng, PremultipliedPixelsBecomeStraight) {
  // Half-transparent red, premultiplied: 0x80 alpha with 0x80 red is full red at half alpha.
  const Bytes premultiplied = {0x80, 0, 0, 0x80, 0, 0, 0, 0};
  const auto png = straightRgbaPng(premultiplied, 2, 1);
  ASSERT_TRUE(png);
  const Decoded image = decodePng(*png);
  ASSERT_EQ(image.rgba.size(), 8U);
  EXPECT_EQ(image.rgba[0], 255);
  EXPECT_EQ(image.rgba[3], 0x80);
  EXPECT_EQ(image.rgba[7], 0);
  EXPECT_FALSE(straightRgbaPng(premultiplied, 3, 1));
}

}  // namespace
}  // namespace halvorn
