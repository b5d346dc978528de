#include "HalvornHostKit/capture/ScreenCapturerService.h"

#include <utility>

namespace halvorn {

namespace {
std::shared_ptr<DisplaySource> sourceOf(const ScreenCapturer::Options& options) {
  return options.displays ? options.displays : std::make_shared<XcbDisplaySource>(options.xDisplay);
}
}  // namespace

ScreenCapturerService::ScreenCapturerService(ScreenCapturer::Options options)
    : displaySource_(sourceOf(options)), capturer_(ScreenCapturer::make(std::move(options))) {}

void ScreenCapturerService::setOnFrame(FrameHandler handler) { capturer_->setOnFrame(std::move(handler)); }
void ScreenCapturerService::setOnAudio(AudioHandler handler) { capturer_->setOnAudio(std::move(handler)); }
void ScreenCapturerService::setOnStop(StopHandler handler) { capturer_->setOnStop(std::move(handler)); }
void ScreenCapturerService::setClientScreen(int width, int height) {
  capturer_->setClientScreen(PixelSize{width, height});
}

std::vector<DisplayInfo> ScreenCapturerService::displays() { return displayList(displaySource_->monitors()); }

void ScreenCapturerService::setStillImage(PixelBufferRef image) {
  capturer_->setStillImage(image);
  std::lock_guard lock(mutex_);
  stillImage_ = std::move(image);
}

PixelBufferRef ScreenCapturerService::stillImage() const {
  std::lock_guard lock(mutex_);
  return stillImage_;
}

void ScreenCapturerService::setDemoVideos(std::vector<std::filesystem::path> videos) {
  capturer_->setDemoVideos(videos);
  std::lock_guard lock(mutex_);
  demoVideos_ = std::move(videos);
}

std::vector<std::filesystem::path> ScreenCapturerService::demoVideos() const {
  std::lock_guard lock(mutex_);
  return demoVideos_;
}

void ScreenCapturerService::start(std::optional<std::uint32_t> displayID, bool showsCursor, bool yuv444,
                                  int frameRate) {
  capturer_->start(displayID, showsCursor, yuv444, frameRate);
}

void ScreenCapturerService::setFrameRate(int fps) { capturer_->setFrameRate(fps); }
void ScreenCapturerService::setScale(double scale) { capturer_->setScale(scale); }
void ScreenCapturerService::stop() { capturer_->stop(); }

}  // namespace halvorn
