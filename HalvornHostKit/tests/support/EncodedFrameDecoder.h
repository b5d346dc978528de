#pragma once
// Decodes the encoder's frames with libavcodec's HEVC decoder, one decoder per band, and
// puts the bands together into one planar picture (unchanged bands keep their rows).

#include <memory>
#include <vector>

#include "HalvornHostKit/encode/BandLayout.h"
#include "HalvornStream/base/PixelBuffer.h"
#include "HalvornStream/wire/EncodedFrame.h"

namespace halvorn::test {

class EncodedFrameDecoder {
 public:
  // `yuv444` selects a yuv444p picture, else yuv420p.
  EncodedFrameDecoder(int width, std::vector<BandRect> bands, bool yuv444);
  ~EncodedFrameDecoder();
  EncodedFrameDecoder(const EncodedFrameDecoder&) = delete;
  EncodedFrameDecoder& operator=(const EncodedFrameDecoder&) = delete;

  // False when a band's data is malformed or libavcodec gives no picture of the band's size
  // and chroma for it.
  bool decode(const EncodedFrame& frame);
  const PixelBuffer& picture() const { return *picture_; }

 private:
  struct Band;
  std::vector<std::unique_ptr<Band>> bands_;
  PixelBufferRef picture_;
};

// Peak signal-to-noise ratio in dB of plane `plane` of two pictures of one size (99 when equal).
double planePsnr(const PixelBuffer& a, const PixelBuffer& b, int plane);

}  // namespace halvorn::test
