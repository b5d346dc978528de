#pragma once
// Converts pictures that the band sessions cannot read in place (BGRA, or the other chroma
// layout) into planar Y'CbCr of the encoder's chroma, BT.709 limited range, into a pool.

#include <memory>

#include "HalvornStream/base/PixelBuffer.h"
#include "HalvornStream/wire/Chroma.h"

struct SwsContext;

namespace halvorn {

class PictureTransfer {
 public:
  PictureTransfer(int width, int height, Chroma chroma);
  ~PictureTransfer();
  PictureTransfer(const PictureTransfer&) = delete;
  PictureTransfer& operator=(const PictureTransfer&) = delete;

  // `buffer` itself when the sessions read it in place, or when it cannot be converted
  // (another size, or a failed conversion); else a converted copy.
  PixelBufferRef prepare(const PixelBufferRef& buffer);

 private:
  int width_;
  int height_;
  Chroma chroma_;
  std::shared_ptr<PixelBufferPool> pool_;
  SwsContext* context_ = nullptr;
  PixelFormat contextFormat_ = PixelFormat::bgra;
  ColorRange contextRange_ = ColorRange::full;
};

}  // namespace halvorn
