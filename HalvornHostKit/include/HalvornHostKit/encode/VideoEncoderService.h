#pragma once
// The host server's encoder interface on the banded x265 encoder, and the factory that makes
// one per encoder set-up.

#include <memory>

#include "HalvornHostKit/encode/VideoEncoder.h"
#include "HalvornHostKit/encode/VideoEncoding.h"

namespace halvorn {

class VideoEncoderService final : public VideoEncoding {
 public:
  explicit VideoEncoderService(std::unique_ptr<VideoEncoder> encoder) : encoder_(std::move(encoder)) {}

  void setOnFrame(std::function<void(EncodedFrame frame)> handler) override {
    encoder_->onFrame = std::move(handler);
  }
  void setOnDropped(std::function<void()> handler) override { encoder_->onDropped = std::move(handler); }

  void setBitrate(int kbps) override { encoder_->setBitrate(kbps); }
  void setFrameRate(int fps) override { encoder_->setFrameRate(fps); }
  bool encode(const PixelBufferRef& buffer, HostTime captureTime, bool forceKeyframe, bool refresh) override {
    return encoder_->encode(buffer, captureTime, forceKeyframe, refresh);
  }
  void confirmReference(std::uint32_t wireNumber) override { encoder_->confirmReference(wireNumber); }
  bool canRefresh() const override { return encoder_->canRefresh(); }
  std::vector<double> takeEncodeTimes() override { return encoder_->takeEncodeTimes(); }

  int bands() const override { return static_cast<int>(encoder_->bands()); }
  std::uint32_t nextFrameNumber() const override { return encoder_->nextFrameNumber(); }
  int width() const override { return static_cast<int>(encoder_->width()); }
  int height() const override { return static_cast<int>(encoder_->height()); }
  Chroma chroma() const override { return encoder_->chroma(); }
  int kbps() const override { return static_cast<int>(encoder_->kbps()); }
  bool usesReferences() const override { return encoder_->usesReferences(); }

 private:
  const std::unique_ptr<VideoEncoder> encoder_;
};

// x265 encoders; `make` throws VideoEncoderError when a band's session cannot be made.
VideoEncoderFactory videoEncoderFactory();

}  // namespace halvorn
