#pragma once
// Turns one display of the X screen into pixel buffers with capture times, and the sound
// that the default sink plays into left and right sample lists. Two substitute sources can
// stand in for the display: a still image repeated at 60 frames per second, and a demo
// video looped at 30.
//
// The owner drives start, setFrameRate, setScale and stop one after another from its own
// thread (never from a handler); frames and their ticks run on "halvorn.capture", sound on
// "halvorn.capture.audio". Every field that both sides touch is behind one lock.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HalvornHostKit/capture/CaptureDisplays.h"
#include "HalvornHostKit/capture/CaptureGeometry.h"
#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/base/PixelBuffer.h"

namespace halvorn {

class SerialQueue;
class AudioCapture;

class ScreenCapturer : public std::enable_shared_from_this<ScreenCapturer> {
 public:
  using FrameHandler = std::function<void(PixelBufferRef buffer, HostTime captureTime)>;
  using AudioHandler = std::function<void(std::vector<float> left, std::vector<float> right)>;
  using StopHandler = std::function<void(std::exception_ptr error)>;

  struct Options {
    std::string xDisplay;                     // empty: $DISPLAY
    std::shared_ptr<DisplaySource> displays;  // default: the RandR monitors of xDisplay
    std::function<void(HostTime)> sleep;      // the display wait's pause; default: a real sleep
    const Clock* clock = nullptr;             // default: the system's host clock
    // Screen frames come as yuv444p for 4:4:4 streams and yuv420p otherwise, unless this says
    // else.
    std::optional<PixelFormat> pixelFormat;
    bool capturesAudio = true;
    std::string audioSource;  // empty: the default sink's monitor
    // One line for the user when the capture goes on without something (no sound).
    std::function<void(const std::string& line)> onLog;
  };

  static std::shared_ptr<ScreenCapturer> make();
  static std::shared_ptr<ScreenCapturer> make(Options options);
  ~ScreenCapturer();
  ScreenCapturer(const ScreenCapturer&) = delete;
  ScreenCapturer& operator=(const ScreenCapturer&) = delete;

  void setOnFrame(FrameHandler handler);
  void setOnAudio(AudioHandler handler);
  // The capture stopped by itself (the display went away, the X connection broke).
  void setOnStop(StopHandler handler);
  // A BGRA image; when set, it is the source.
  void setStillImage(PixelBufferRef image);
  // When not empty (and no still image), one of these videos is the source.
  void setDemoVideos(std::vector<std::filesystem::path> videos);
  // The device's screen in pixels; only chooses a demo video.
  void setClientScreen(PixelSize size);

  // Waits up to 3 s for the display (the main one when absent), then captures it, or the
  // first display. Returns when frames will flow. Throws std::invalid_argument for a frame
  // rate below 1 or a still image that is not BGRA, CaptureError "No display to capture"
  // when there is no display at all, and CaptureError when the screen cannot be read.
  void start(std::optional<std::uint32_t> displayID, bool showsCursor, bool yuv444, int frameRate);
  // Throws std::invalid_argument for a rate below 1; the current rate is kept.
  void setFrameRate(int fps);
  // Throws std::invalid_argument for a scale that is not a positive finite number or gives a
  // size no buffer can have; the fields keep their values.
  void setScale(double scale);
  void stop();

  // The displays with their names ("Display" when the server gives none) and pixel sizes.
  static std::vector<DisplayInfo> displays(const std::string& xDisplay = {});
  static std::map<std::uint32_t, std::string> screenNames(const std::string& xDisplay = {});

  std::uint32_t displayID() const;
  int width() const;
  int height() const;
  double scale() const;
  int frameRate() const;
  int nativeWidth() const;
  int nativeHeight() const;

 private:
  enum class Source : std::uint8_t { none, screen, still, demo };
  struct Worker;      // what lives on the capture queue
  struct AudioRelay;  // the sound handler, shared with the recording thread

  explicit ScreenCapturer(Options options);
  void beginTicks(Source source, std::function<void(Worker&)> prepare);
  void tick(std::uint64_t generation);
  void tickScreen(Worker& worker);
  void tickStill(Worker& worker);
  void tickDemo(Worker& worker);
  void failStream(std::exception_ptr error);
  HostTime tickInterval(Source source) const;

  Options options_;
  std::unique_ptr<SerialQueue> queue_;
  std::unique_ptr<Worker> worker_;  // touched only on queue_
  std::unique_ptr<AudioCapture> audio_;
  std::shared_ptr<AudioRelay> audioRelay_;

  mutable std::mutex mutex_;
  FrameHandler onFrame_;
  StopHandler onStop_;
  PixelBufferRef stillImage_;
  std::vector<std::filesystem::path> demoVideos_;
  PixelSize clientScreen_;
  std::uint32_t displayID_ = 0;
  int width_ = 0;
  int height_ = 0;
  double scale_ = 1.0;
  int frameRate_ = 60;
  int nativeWidth_ = 0;
  int nativeHeight_ = 0;
  bool substituteRunning_ = false;
  bool streamRunning_ = false;
};

}  // namespace halvorn
