#pragma once
// Scales BGRA pixels and converts them to the capture's output format with libswscale:
// BGRA stays BGRA (alpha opaque); nv12 and nv24 are BT.709 limited-range Y'CbCr.
// Output buffers come from a pool of the last size and format. Not thread-safe: one owner.

#include <cstdint>
#include <memory>

#include "HalvornHostKit/capture/CaptureGeometry.h"
#include "HalvornStream/base/PixelBuffer.h"

namespace halvorn {

class FrameConverter {
 public:
  enum class Quality : std::uint8_t { fast, high };

  explicit FrameConverter(Quality quality = Quality::fast);
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // `pixels` hold `width` x `height` pixels of 4 bytes (B G R, the fourth ignored), rows
  // `stride` bytes apart. Throws std::invalid_argument for a format other than bgra, nv12,
  // nv24, yuv420p and yuv444p or for a size the pixel buffer refuses; std::runtime_error when libswscale fails.
  PixelBufferRef convert(const std::uint8_t* pixels, int stride, int width, int height, PixelFormat format,
                         PixelSize output);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvorn
