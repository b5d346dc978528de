#include "HalvornHostKit/capture/ScreenCapturer.h"

#include <cmath>
#include <stdexcept>
#include <thread>

#include "HalvornHostKit/capture/AudioCapture.h"
#include "HalvornHostKit/capture/DemoVideoReader.h"
#include "HalvornHostKit/capture/DisplayProblem.h"
#include "HalvornHostKit/capture/FrameConverter.h"
#include "HalvornHostKit/capture/FramePacing.h"
#include "HalvornHostKit/capture/ScreenGrabber.h"
#include "HalvornStream/base/SerialQueue.h"

namespace halvorn {
namespace {

constexpr HostTime stillImageInterval = 16'666'667;  // 60 frames per second
constexpr HostTime demoVideoInterval = 33'333'333;   // 30 frames per second
constexpr int largestOutputSide = 16384;

int roundDownToEven(int value) { return value - value % 2; }

// Refuses a rate that no frame interval can be made of.
void checkFrameRate(int fps) { frameInterval(fps); }

PixelSize checkedSize(int nativeWidth, int nativeHeight, double scale) {
  if (!std::isfinite(scale) || scale <= 0) throw std::invalid_argument("the scale must be a positive number");
  const PixelSize size = scaledSize(nativeWidth, nativeHeight, scale);
  if (size.width > largestOutputSide || size.height > largestOutputSide) {
    throw std::invalid_argument("the scale gives a picture too large to capture");
  }
  return size;
}

}  // namespace

struct ScreenCapturer::Worker {
  std::uint64_t generation = 0;  // ticks made for an earlier generation do nothing
  Source source = Source::none;
  TaskHandle pending;
  HostTime nextDeadline = 0;

  std::unique_ptr<ScreenGrabber> grabber;
  FrameConverter converter{FrameConverter::Quality::fast};
  PixelFormat format = PixelFormat::yuv420p;
  std::optional<PixelSize> deliveredSize;
  HostTime changedAt = 0;  // the last look at the screen that found a change
  bool changed = false;    // the last look did

  PixelBufferRef image;
  PixelBufferRef stillBuffer;
  FrameConverter stillConverter{FrameConverter::Quality::high};

  std::filesystem::path video;
  std::unique_ptr<DemoVideoReader> reader;

  void reset() {
    ++generation;
    pending.cancel();
    pending = {};
    source = Source::none;
    grabber.reset();
    deliveredSize.reset();
    changedAt = 0;
    changed = false;
    image.reset();
    stillBuffer.reset();
    reader.reset();
  }
};

// The recording thread holds this rather than the capturer, so that it never ends up with
// the last reference to the capturer, whose destruction waits for that very thread.
struct ScreenCapturer::AudioRelay {
  std::mutex mutex;
  AudioHandler handler;
};

std::shared_ptr<ScreenCapturer> ScreenCapturer::make() { return make(Options{}); }

std::shared_ptr<ScreenCapturer> ScreenCapturer::make(Options options) {
  return std::shared_ptr<ScreenCapturer>(new ScreenCapturer(std::move(options)));
}

ScreenCapturer::ScreenCapturer(Options options)
    : options_(std::move(options)),
      worker_(std::make_unique<Worker>()),
      audioRelay_(std::make_shared<AudioRelay>()) {
  if (!options_.clock) options_.clock = &SystemClock::shared();
  if (!options_.displays) options_.displays = std::make_shared<XcbDisplaySource>(options_.xDisplay);
  if (!options_.sleep) {
    options_.sleep = [](HostTime t) { std::this_thread::sleep_for(std::chrono::nanoseconds(t)); };
  }
  queue_ = std::make_unique<SerialQueue>("halvorn.capture", *options_.clock);
  if (auto main = mainMonitor(options_.displays->monitors())) displayID_ = main->id;
}

ScreenCapturer::~ScreenCapturer() {
  if (audio_) audio_->stop();
  // The queue's destructor joins its thread after any running tick; the worker goes after.
  queue_.reset();
}

void ScreenCapturer::setOnFrame(FrameHandler handler) {
  std::lock_guard lock(mutex_);
  onFrame_ = std::move(handler);
}
void ScreenCapturer::setOnAudio(AudioHandler handler) {
  std::lock_guard lock(audioRelay_->mutex);
  audioRelay_->handler = std::move(handler);
}
void ScreenCapturer::setOnStop(StopHandler handler) {
  std::lock_guard lock(mutex_);
  onStop_ = std::move(handler);
}
void ScreenCapturer::setStillImage(PixelBufferRef image) {
  std::lock_guard lock(mutex_);
  stillImage_ = std::move(image);
}
void ScreenCapturer::setDemoVideos(std::vector<std::filesystem::path> videos) {
  std::lock_guard lock(mutex_);
  demoVideos_ = std::move(videos);
}
void ScreenCapturer::setClientScreen(PixelSize size) {
  std::lock_guard lock(mutex_);
  clientScreen_ = size;
}

std::uint32_t ScreenCapturer::displayID() const {
  std::lock_guard lock(mutex_);
  return displayID_;
}
int ScreenCapturer::width() const {
  std::lock_guard lock(mutex_);
  return width_;
}
int ScreenCapturer::height() const {
  std::lock_guard lock(mutex_);
  return height_;
}
double ScreenCapturer::scale() const {
  std::lock_guard lock(mutex_);
  return scale_;
}
int ScreenCapturer::frameRate() const {
  std::lock_guard lock(mutex_);
  return frameRate_;
}
int ScreenCapturer::nativeWidth() const {
  std::lock_guard lock(mutex_);
  return nativeWidth_;
}
int ScreenCapturer::nativeHeight() const {
  std::lock_guard lock(mutex_);
  return nativeHeight_;
}

void ScreenCapturer::start(std::optional<std::uint32_t> displayID, bool showsCursor, bool yuv444,
                           int frameRate) {
  checkFrameRate(frameRate);
  PixelBufferRef still;
  std::vector<std::filesystem::path> videos;
  PixelSize client;
  double scale = 1.0;
  {
    std::lock_guard lock(mutex_);
    frameRate_ = frameRate;
    still = stillImage_;
    videos = demoVideos_;
    client = clientScreen_;
    scale = scale_;
  }
  auto substituteID = [&] {
    if (displayID) return *displayID;
    auto main = mainMonitor(options_.displays->monitors());
    return main ? main->id : this->displayID();
  };

  if (still) {
    if (still->format() != PixelFormat::bgra) throw std::invalid_argument("the still image must be BGRA");
    const std::uint32_t id = substituteID();
    {
      std::lock_guard lock(mutex_);
      nativeWidth_ = roundDownToEven(still->width());
      nativeHeight_ = roundDownToEven(still->height());
      const PixelSize size = scaledSize(nativeWidth_, nativeHeight_, scale_);
      width_ = size.width;
      height_ = size.height;
      displayID_ = id;
      substituteRunning_ = true;
      streamRunning_ = false;
    }
    beginTicks(Source::still, [still](Worker& w) { w.image = still; });
    return;
  }

  if (!videos.empty()) {
    const std::filesystem::path video = videos[*chooseDemoVideo(videos, client)];
    const PixelSize source = demoVideoSourceSize(video.stem().string());
    const std::uint32_t id = substituteID();
    {
      std::lock_guard lock(mutex_);
      nativeWidth_ = source.width;
      nativeHeight_ = source.height;
      const PixelSize size = scaledSize(nativeWidth_, nativeHeight_, scale_);
      width_ = size.width;
      height_ = size.height;
      displayID_ = id;
      substituteRunning_ = true;
      streamRunning_ = false;
    }
    beginTicks(Source::demo, [video](Worker& w) { w.video = video; });
    return;
  }

  Monitor monitor;
  try {
    monitor = waitForDisplay(*options_.displays, displayID, options_.sleep);
  } catch (const CaptureError& error) {
    if (auto problem = currentDisplayProblem(options_.xDisplay)) {
      throw CaptureError(error.code(), std::string(error.what()) + " (" + *problem + ")");
    }
    throw;
  }
  const PixelSize size = checkedSize(monitor.width, monitor.height, scale);
  {
    std::lock_guard lock(mutex_);
    nativeWidth_ = monitor.width;
    nativeHeight_ = monitor.height;
    width_ = size.width;
    height_ = size.height;
    displayID_ = monitor.id;
  }
  // Planar, as the encoder reads it: no plane has to be split again for each band.
  const PixelFormat format =
      options_.pixelFormat.value_or(yuv444 ? PixelFormat::yuv444p : PixelFormat::yuv420p);
  const std::string xDisplay = options_.xDisplay;
  beginTicks(Source::screen, [=](Worker& w) {
    w.grabber = std::make_unique<ScreenGrabber>(xDisplay, monitor, showsCursor);
    w.format = format;
  });
  {
    std::lock_guard lock(mutex_);
    streamRunning_ = true;
    substituteRunning_ = false;
  }
  if (options_.capturesAudio && !audio_) {
    audio_ = std::make_unique<AudioCapture>(
        [relay = audioRelay_](std::vector<float> left, std::vector<float> right) {
          AudioHandler handler;
          {
            std::lock_guard lock(relay->mutex);
            handler = relay->handler;
          }
          if (handler) handler(std::move(left), std::move(right));
        },
        options_.audioSource);
    // Sound is an extra: a missing sound server leaves the picture running.
    if (!audio_->start()) {
      if (options_.onLog) options_.onLog("No sound: " + audio_->failure() + "; streaming goes on without it");
      audio_.reset();
    }
  }
}

void ScreenCapturer::beginTicks(Source source, std::function<void(Worker&)> prepare) {
  std::exception_ptr error;
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  queue_->runSync([&] {
    Worker& w = *worker_;
    w.reset();
    try {
      prepare(w);
    } catch (...) {
      error = std::current_exception();
      w.reset();
      return;
    }
    w.source = source;
    w.nextDeadline = queue_->now();
    const std::uint64_t generation = w.generation;
    w.pending = queue_->postAfter(0, [weak, generation] {
      if (auto self = weak.lock()) self->tick(generation);
    });
  });
  if (error) std::rethrow_exception(error);
}

HostTime ScreenCapturer::tickInterval(Source source) const {
  switch (source) {
    case Source::still:
      return stillImageInterval;
    case Source::demo:
      return demoVideoInterval;
    default: {
      std::lock_guard lock(mutex_);
      return frameInterval(frameRate_);
    }
  }
}

void ScreenCapturer::tick(std::uint64_t generation) {
  Worker& w = *worker_;
  if (generation != w.generation || w.source == Source::none) return;
  const HostTime lookedAt = queue_->now();
  switch (w.source) {
    case Source::screen:
      tickScreen(w);
      break;
    case Source::still:
      tickStill(w);
      break;
    case Source::demo:
      tickDemo(w);
      break;
    case Source::none:
      break;
  }
  if (generation != w.generation || w.source == Source::none) return;  // the tick ended the stream
  const HostTime now = queue_->now();
  if (w.source == Source::screen) {
    // After the look's start, not its end: grabbing and converting take a few milliseconds.
    w.nextDeadline = std::max(now, nextScreenLook(lookedAt, w.changed, w.changedAt, tickInterval(w.source)));
  } else {
    w.nextDeadline = nextFrameDeadline(w.nextDeadline, tickInterval(w.source), now);
  }
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  w.pending = queue_->postAfter(w.nextDeadline - now, [weak, generation] {
    if (auto self = weak.lock()) self->tick(generation);
  });
}

void ScreenCapturer::tickScreen(Worker& w) {
  PixelSize size;
  FrameHandler handler;
  {
    std::lock_guard lock(mutex_);
    size = {width_, height_};
    handler = onFrame_;
  }
  try {
    // A new size is delivered at once, even from a still screen.
    const bool resized = w.deliveredSize != size;
    const HostTime captureTime = queue_->now();
    w.changed = w.grabber->hasChanges() || resized;
    if (!w.changed) return;
    w.changedAt = captureTime;
    auto image = w.grabber->grab();
    PixelBufferRef buffer =
        w.converter.convert(image->data, image->stride, image->width, image->height, w.format, size);
    buffer->timestamp = captureTime;
    w.deliveredSize = size;
    if (handler) handler(std::move(buffer), captureTime);
  } catch (const CaptureError&) {
    failStream(std::current_exception());
  }
}

void ScreenCapturer::failStream(std::exception_ptr error) {
  worker_->reset();
  StopHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = onStop_;
  }
  if (handler) handler(std::move(error));
}

void ScreenCapturer::tickStill(Worker& w) {
  PixelSize size;
  FrameHandler handler;
  {
    std::lock_guard lock(mutex_);
    size = {width_, height_};
    handler = onFrame_;
  }
  if (!w.stillBuffer || w.stillBuffer->width() != size.width || w.stillBuffer->height() != size.height) {
    w.stillBuffer.reset();
    try {
      w.stillBuffer = w.stillConverter.convert(w.image->plane(0).data, w.image->plane(0).stride,
                                               w.image->width(), w.image->height(), PixelFormat::bgra, size);
    } catch (const std::exception&) {
      return;  // the next tick tries again
    }
  }
  const HostTime now = queue_->now();
  w.stillBuffer->timestamp = now;
  if (handler) handler(w.stillBuffer, now);
}

void ScreenCapturer::tickDemo(Worker& w) {
  PixelSize size;
  FrameHandler handler;
  {
    std::lock_guard lock(mutex_);
    size = {width_, height_};
    handler = onFrame_;
  }
  if (!w.reader || !(w.reader->size() == size)) w.reader = DemoVideoReader::open(w.video, size);
  PixelBufferRef buffer = w.reader ? w.reader->next() : nullptr;
  if (!buffer) {
    // The end of the video: it loops from its start.
    w.reader = DemoVideoReader::open(w.video, size);
    buffer = w.reader ? w.reader->next() : nullptr;
  }
  if (!buffer) return;
  const HostTime now = queue_->now();
  buffer->timestamp = now;
  if (handler) handler(std::move(buffer), now);
}

void ScreenCapturer::setFrameRate(int fps) {
  checkFrameRate(fps);
  std::lock_guard lock(mutex_);
  frameRate_ = fps;
}

void ScreenCapturer::setScale(double scale) {
  std::lock_guard lock(mutex_);
  if (!substituteRunning_ && !streamRunning_) {
    if (!std::isfinite(scale) || scale <= 0)
      throw std::invalid_argument("the scale must be a positive number");
    scale_ = scale;
    return;
  }
  const PixelSize size = checkedSize(nativeWidth_, nativeHeight_, scale);
  scale_ = scale;
  width_ = size.width;
  height_ = size.height;
}

void ScreenCapturer::stop() {
  if (queue_->isCurrent()) {
    worker_->reset();
  } else {
    queue_->runSync([this] { worker_->reset(); });
  }
  if (audio_) {
    audio_->stop();
    audio_.reset();
  }
  std::lock_guard lock(mutex_);
  substituteRunning_ = false;
  streamRunning_ = false;
}

std::vector<DisplayInfo> ScreenCapturer::displays(const std::string& xDisplay) {
  return displayList(XcbDisplaySource(xDisplay).monitors());
}

std::map<std::uint32_t, std::string> ScreenCapturer::screenNames(const std::string& xDisplay) {
  std::map<std::uint32_t, std::string> names;
  for (const auto& m : XcbDisplaySource(xDisplay).monitors()) {
    if (!m.name.empty()) names[m.id] = m.name;
  }
  return names;
}

}  // namespace halvorn
