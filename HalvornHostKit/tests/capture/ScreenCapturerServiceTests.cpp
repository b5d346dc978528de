// labels: x11;threaded
// The capture adapter through the host server's interface, on the X server.

#include <gtest/gtest.h>

#include <memory>

#include "HalvornHostKit/capture/ScreenCapturerService.h"
#include "support/FrameSink.h"

namespace halvorn {
namespace {

ScreenCapturer::Options withoutSound() {
  ScreenCapturer::Options options;
  options.capturesAudio = false;
  return options;
}

TEST(ScreenCapturerService, CapturesTheScreenThroughTheInterface) {
  auto service = std::make_shared<ScreenCapturerService>(withoutSound());
  ScreenCapturing& capturing = *service;
  auto sink = std::make_shared<FrameSink>();
  capturing.setOnFrame([sink](PixelBufferRef buffer, HostTime time) { (*sink)(std::move(buffer), time); });
  capturing.start(std::nullopt, false, false, 30);
  auto frame = sink->waitFor(1);
  ASSERT_TRUE(frame);
  EXPECT_GT(capturing.width(), 0);
  EXPECT_EQ(frame->width(), capturing.width());
  EXPECT_EQ(frame->height(), capturing.height());
  EXPECT_EQ(frame->format(), PixelFormat::yuv420p);
  EXPECT_EQ(capturing.frameRate(), 30);
  capturing.stop();
}

TEST(ScreenCapturerService, ReportsAndStreamsTheSubstituteSources) {
  auto service = std::make_shared<ScreenCapturerService>(withoutSound());
  ScreenCapturing& capturing = *service;
  EXPECT_EQ(capturing.stillImage(), nullptr);
  EXPECT_TRUE(capturing.demoVideos().empty());

  auto still = std::make_shared<PixelBuffer>(PixelFormat::bgra, 64, 48);
  capturing.setStillImage(still);
  capturing.setDemoVideos({"/nonexistent/demo.mp4"});
  EXPECT_EQ(capturing.stillImage(), still);
  ASSERT_EQ(capturing.demoVideos().size(), 1u);
  EXPECT_EQ(capturing.demoVideos().front(), "/nonexistent/demo.mp4");

  auto sink = std::make_shared<FrameSink>();
  capturing.setOnFrame([sink](PixelBufferRef buffer, HostTime time) { (*sink)(std::move(buffer), time); });
  capturing.start(std::nullopt, false, false, 60);
  auto frame = sink->waitFor(1);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width(), 64);
  EXPECT_EQ(frame->height(), 48);
  capturing.stop();

  capturing.setStillImage(nullptr);
  EXPECT_EQ(capturing.stillImage(), nullptr);
}

}  // namespace
}  // namespace halvorn
