#include "HalvornHostKit/encode/VideoEncoderService.h"

namespace halvorn {

VideoEncoderFactory videoEncoderFactory() {
  VideoEncoderFactory factory;
  factory.make = [](int width, int height, Chroma chroma, int kbps, std::uint32_t firstFrame,
                    int bands) -> std::shared_ptr<VideoEncoding> {
    return std::make_shared<VideoEncoderService>(
        std::make_unique<VideoEncoder>(width, height, chroma, kbps, firstFrame, bands));
  };
  factory.recommendedBands = [](int width, int height) {
    return static_cast<int>(VideoEncoder::recommendedBands(width, height));
  };
  return factory;
}

}  // namespace halvorn
