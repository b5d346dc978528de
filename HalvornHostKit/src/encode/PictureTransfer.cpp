#include "encode/PictureTransfer.h"

#include "capture/AvPixelFormat.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include "HalvornHostKit/encode/BandSession.h"

namespace halvorn {

namespace {
PixelFormat planarFormat(Chroma chroma) {
  return chroma == Chroma::yuv444 ? PixelFormat::yuv444p : PixelFormat::yuv420p;
}
}  // namespace

PictureTransfer::PictureTransfer(int width, int height, Chroma chroma)
    : width_(width), height_(height), chroma_(chroma) {}

PictureTransfer::~PictureTransfer() { sws_freeContext(context_); }

PixelBufferRef PictureTransfer::prepare(const PixelBufferRef& buffer) {
  if (!buffer || formatSuitsChroma(buffer->format(), chroma_)) return buffer;
  if (buffer->width() != width_ || buffer->height() != height_) return buffer;
  const PixelFormat target = planarFormat(chroma_);
  // Y'CbCr keeps its range; RGB becomes limited range, as the capture would make it.
  const bool rgb = buffer->format() == PixelFormat::bgra;
  const ColorRange range = rgb ? ColorRange::video : buffer->range();
  if (context_ == nullptr || contextFormat_ != buffer->format() || contextRange_ != buffer->range()) {
    sws_freeContext(context_);
    context_ = sws_getContext(width_, height_, avPixelFormat(buffer->format()), width_, height_,
                              avPixelFormat(target), SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (context_ == nullptr) return buffer;
    const int sourceFull = buffer->range() == ColorRange::full ? 1 : 0;
    const int targetFull = range == ColorRange::full ? 1 : 0;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context_, bt709, sourceFull, bt709, targetFull, 0, 1 << 16, 1 << 16);
    contextFormat_ = buffer->format();
    contextRange_ = buffer->range();
  }
  if (!pool_) pool_ = PixelBufferPool::make(target, width_, height_, ColorRange::video);
  PixelBufferRef out = pool_->acquire();
  out->setRange(range);
  out->timestamp = buffer->timestamp;
  const std::uint8_t* sourcePlanes[4] = {};
  int sourceStrides[4] = {};
  for (int p = 0; p < buffer->planes(); ++p) {
    sourcePlanes[p] = buffer->plane(p).data;
    sourceStrides[p] = buffer->plane(p).stride;
  }
  std::uint8_t* targetPlanes[4] = {};
  int targetStrides[4] = {};
  for (int p = 0; p < out->planes(); ++p) {
    targetPlanes[p] = out->plane(p).data;
    targetStrides[p] = out->plane(p).stride;
  }
  const int rows = sws_scale(context_, sourcePlanes, sourceStrides, 0, height_, targetPlanes, targetStrides);
  return rows == height_ ? out : buffer;
}

}  // namespace halvorn
