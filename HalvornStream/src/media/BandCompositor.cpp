#include "HalvornStream/media/BandCompositor.h"

#include <algorithm>
#include <cstring>

namespace halvorn {

namespace {
constexpr int largestStackedHeight = 16384;

bool subsampledVertically(PixelFormat format) {
  return format == PixelFormat::nv12 || format == PixelFormat::yuv420p;
}
}  // namespace

PixelBufferRef BandCompositor::compose(const std::vector<PixelBufferRef>& pictures) {
  if (pictures.empty() || !pictures.front()) return nullptr;
  if (pictures.size() == 1) return pictures.front();
  const auto& first = *pictures.front();
  const PixelFormat format = first.format();
  int height = 0;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const auto& picture = pictures[i];
    if (!picture || picture->format() != format || picture->width() != first.width()) return nullptr;
    // Chroma rows of a 4:2:0 band with an odd height would straddle two bands; such a
    // layout is never produced, so it is refused rather than guessed at.
    if (subsampledVertically(format) && i + 1 < pictures.size() && picture->height() % 2 != 0) return nullptr;
    height += picture->height();
    if (height > largestStackedHeight) return nullptr;
  }
  if (!pool_ || pool_->format() != format || pool_->width() != first.width() || pool_->height() != height) {
    pool_ = PixelBufferPool::make(format, first.width(), height, first.range());
  }
  auto output = pool_->acquire();
  output->setRange(first.range());
  output->timestamp = first.timestamp;
  for (int plane = 0; plane < output->planes(); ++plane) {
    const auto& target = output->plane(plane);
    const int rowBytes = target.width * bytesPerSample(format, plane);
    int row = 0;
    for (const auto& picture : pictures) {
      const auto& source = picture->plane(plane);
      const int copyBytes = std::min({target.stride, source.stride, rowBytes});
      for (int r = 0; r < source.height && row + r < target.height; ++r) {
        std::memcpy(output->row(plane, row + r), picture->row(plane, r), static_cast<std::size_t>(copyBytes));
      }
      row += source.height;
    }
  }
  return output;
}

}  // namespace halvorn
