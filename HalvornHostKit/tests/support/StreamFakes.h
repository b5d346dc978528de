#pragma once
// Scripted stand-ins for the capturer, the encoder and the front-window tracker: they record
// what the host server asks of them and let the test play their hooks.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "HalvornHostKit/capture/ScreenCapturing.h"
#include "HalvornHostKit/desktop/AreaTracking.h"
#include "HalvornHostKit/encode/VideoEncoding.h"

namespace halvorn::testing {

class ScriptedCapturer final : public ScreenCapturing {
 public:
  struct Start {
    std::optional<std::uint32_t> display;
    bool showsCursor;
    bool yuv444;
    int frameRate;
  };

  void setOnFrame(FrameHandler handler) override { onFrame = std::move(handler); }
  void setOnAudio(AudioHandler handler) override { onAudio = std::move(handler); }
  void setOnStop(StopHandler handler) override { onStop = std::move(handler); }
  void setClientScreen(int width, int height) override { clientScreens.push_back({width, height}); }
  std::vector<DisplayInfo> displays() override { return displayList; }
  void setStillImage(PixelBufferRef image) override { still = std::move(image); }
  PixelBufferRef stillImage() const override { return still; }
  void setDemoVideos(std::vector<std::filesystem::path> videos) override { demos = std::move(videos); }
  std::vector<std::filesystem::path> demoVideos() const override { return demos; }

  void start(std::optional<std::uint32_t> display, bool showsCursor, bool yuv444, int frameRate) override {
    starts.push_back({display, showsCursor, yuv444, frameRate});
    if (failStart) throw std::runtime_error("no permission");
    rate = frameRate;
    captured = display.value_or(mainDisplay);
  }
  void setFrameRate(int fps) override {
    frameRates.push_back(fps);
    rate = fps;
  }
  void setScale(double value) override {
    scales.push_back(value);
    if (failScale) throw std::runtime_error("busy");
    currentScale = value;
  }
  void stop() override { ++stops; }

  std::uint32_t displayID() const override { return captured; }
  // Even sizes, as a scaled capture delivers them.
  int width() const override { return static_cast<int>(nativeW * currentScale) / 2 * 2; }
  int height() const override { return static_cast<int>(nativeH * currentScale) / 2 * 2; }
  int nativeWidth() const override { return nativeW; }
  int nativeHeight() const override { return nativeH; }
  double scale() const override { return currentScale; }
  int frameRate() const override { return rate; }

  // A picture of the current capture size.
  PixelBufferRef picture() const {
    return std::make_shared<PixelBuffer>(PixelFormat::nv12, width(), height());
  }

  FrameHandler onFrame;
  AudioHandler onAudio;
  StopHandler onStop;
  PixelBufferRef still;
  std::vector<std::filesystem::path> demos;
  std::vector<Start> starts;
  std::vector<int> frameRates;
  std::vector<double> scales;
  int stops = 0;
  std::vector<std::pair<int, int>> clientScreens;
  std::vector<DisplayInfo> displayList = {{1, "Screen", 1280, 720}};
  std::uint32_t mainDisplay = 1;
  std::uint32_t captured = 1;
  bool failStart = false;
  bool failScale = false;
  int nativeW = 1280;
  int nativeH = 720;
  double currentScale = 1.0;
  int rate = 60;
};

class ScriptedEncoder final : public VideoEncoding {
 public:
  struct Encode {
    HostTime captureTime;
    bool forceKeyframe;
    bool refresh;
  };

  ScriptedEncoder(int w, int h, Chroma c, int rate, std::uint32_t first, int bandCount)
      : w_(w), h_(h), chroma_(c), kbps_(rate), next_(first), bands_(bandCount) {}

  void setOnFrame(std::function<void(EncodedFrame frame)> handler) override { onFrame = std::move(handler); }
  void setOnDropped(std::function<void()> handler) override { onDropped = std::move(handler); }
  void setBitrate(int kbps) override {
    kbps_ = kbps;
    bitrates.push_back(kbps);
  }
  void setFrameRate(int fps) override { frameRates.push_back(fps); }
  bool encode(const PixelBufferRef&, HostTime captureTime, bool forceKeyframe, bool refresh) override {
    // A refused picture leaves no entry in `encodes`, unlike the capturer's failed calls. An
    // accepted one is only logged; output appears when the test calls emit().
    if (!accepting) return false;
    encodes.push_back({captureTime, forceKeyframe, refresh});
    return true;
  }
  void confirmReference(std::uint32_t wireNumber) override { confirmed.push_back(wireNumber); }
  bool canRefresh() const override { return true; }
  // Hands over the times the test put in and leaves the list empty, so a second call returns
  // nothing until it is refilled.
  std::vector<double> takeEncodeTimes() override { return std::exchange(encodeTimes, {}); }
  int bands() const override { return bands_; }
  std::uint32_t nextFrameNumber() const override { return next_; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  Chroma chroma() const override { return chroma_; }
  int kbps() const override { return kbps_; }
  bool usesReferences() const override { return false; }

  // Plays the encoder's output hook with a frame of `payloadBytes`, numbered in turn.
  EncodedFrame emit(std::size_t payloadBytes, bool keyframe = false,
                    std::optional<std::uint32_t> refreshBase = std::nullopt) {
    EncodedFrame frame;
    // The number is used up even with no handler set, and nextFrameNumber() then reports the one
    // after it.
    frame.number = next_++;
    frame.isKeyframe = keyframe;
    frame.refreshBase = refreshBase;
    // Every payload byte is the low byte of the frame number, so frame 258 is filled with 2 and
    // its data can be told from its neighbours'.
    frame.data.assign(payloadBytes, static_cast<std::uint8_t>(frame.number));
    if (onFrame) onFrame(frame);
    return frame;
  }

  std::function<void(EncodedFrame)> onFrame;
  std::function<void()> onDropped;
  std::vector<int> bitrates;
  std::vector<int> frameRates;
  std::vector<Encode> encodes;
  std::vector<std::uint32_t> confirmed;
  std::vector<double> encodeTimes;
  bool accepting = true;

 private:
  int w_;
  int h_;
  Chroma chroma_;
  int kbps_;
  std::uint32_t next_;
  int bands_;
};

// An encoder factory's maker that makes a ScriptedEncoder each time.
inline std::shared_ptr<VideoEncoding> makeScriptedEncoder(int width, int height, Chroma chroma, int kbps,
                                                          std::uint32_t firstFrame, int bands) {
  return std::make_shared<ScriptedEncoder>(width, height, chroma, kbps, firstFrame, bands);
}

class RecordingTracker final : public AreaTracking {
 public:
  struct Wanted {
    StreamMessage::TrackedArea areas;
    std::uint32_t display;
    int nativeWidth;
  };
  void setOnArea(AreaHandler handler) override { onArea = std::move(handler); }
  void setWanted(StreamMessage::TrackedArea wanted, std::uint32_t display, int nativeWidth) override {
    wants.push_back({wanted, display, nativeWidth});
  }
  void forgetFrontWindowAfter(HostTime delay) override { forgets.push_back(delay); }
  void fitFrontWindow() override { ++fits; }

  AreaHandler onArea;
  std::vector<Wanted> wants;
  std::vector<HostTime> forgets;
  int fits = 0;
};

}  // namespace halvorn::testing
