#pragma once
// The screen and sound source of a stream. The owner drives start, setFrameRate, setScale and
// stop strictly one after another from a task of its own, never from a hook; the hooks run on
// the capturer's own threads.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "HalvornHostKit/capture/CaptureDisplays.h"
#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/base/PixelBuffer.h"

namespace halvorn {

class ScreenCapturing {
 public:
  using FrameHandler = std::function<void(PixelBufferRef buffer, HostTime captureTime)>;
  using AudioHandler = std::function<void(std::vector<float> left, std::vector<float> right)>;
  // The capture ended by itself; the error says why (may be empty).
  using StopHandler = std::function<void(std::exception_ptr error)>;

  virtual ~ScreenCapturing() = default;

  virtual void setOnFrame(FrameHandler handler) = 0;
  virtual void setOnAudio(AudioHandler handler) = 0;
  virtual void setOnStop(StopHandler handler) = 0;

  // The device's screen in pixels, set before each start.
  virtual void setClientScreen(int width, int height) = 0;
  // Every display the capture can see, in the system's order; empty when they cannot be read.
  virtual std::vector<DisplayInfo> displays() = 0;

  // Substitute sources: a still image, else demo videos, stand in for the display when set.
  virtual void setStillImage(PixelBufferRef image) = 0;
  virtual PixelBufferRef stillImage() const = 0;
  virtual void setDemoVideos(std::vector<std::filesystem::path> videos) = 0;
  virtual std::vector<std::filesystem::path> demoVideos() const = 0;

  // Returns when frames will flow; throws when the capture cannot start.
  virtual void start(std::optional<std::uint32_t> displayID, bool showsCursor, bool yuv444,
                     int frameRate) = 0;
  virtual void setFrameRate(int fps) = 0;
  virtual void setScale(double scale) = 0;
  virtual void stop() = 0;

  virtual std::uint32_t displayID() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual int nativeWidth() const = 0;
  virtual int nativeHeight() const = 0;
  virtual double scale() const = 0;
  virtual int frameRate() const = 0;
};

}  // namespace halvorn
