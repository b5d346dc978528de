#pragma once
// The host server's screen and sound source on the real X11 capturer.

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "HalvornHostKit/capture/ScreenCapturer.h"
#include "HalvornHostKit/capture/ScreenCapturing.h"

namespace halvorn {

class ScreenCapturerService final : public ScreenCapturing {
 public:
  explicit ScreenCapturerService(ScreenCapturer::Options options = {});

  void setOnFrame(FrameHandler handler) override;
  void setOnAudio(AudioHandler handler) override;
  void setOnStop(StopHandler handler) override;
  void setClientScreen(int width, int height) override;
  std::vector<DisplayInfo> displays() override;

  void setStillImage(PixelBufferRef image) override;
  PixelBufferRef stillImage() const override;
  void setDemoVideos(std::vector<std::filesystem::path> videos) override;
  std::vector<std::filesystem::path> demoVideos() const override;

  void start(std::optional<std::uint32_t> displayID, bool showsCursor, bool yuv444, int frameRate) override;
  void setFrameRate(int fps) override;
  void setScale(double scale) override;
  void stop() override;

  std::uint32_t displayID() const override { return capturer_->displayID(); }
  int width() const override { return capturer_->width(); }
  int height() const override { return capturer_->height(); }
  int nativeWidth() const override { return capturer_->nativeWidth(); }
  int nativeHeight() const override { return capturer_->nativeHeight(); }
  double scale() const override { return capturer_->scale(); }
  int frameRate() const override { return capturer_->frameRate(); }

  ScreenCapturer& capturer() const { return *capturer_; }

 private:
  const std::shared_ptr<DisplaySource> displaySource_;
  const std::shared_ptr<ScreenCapturer> capturer_;
  // The capturer does not report its substitute sources back, so they are kept here as well.
  mutable std::mutex mutex_;
  PixelBufferRef stillImage_;
  std::vector<std::filesystem::path> demoVideos_;
};

}  // namespace halvorn
