#pragma once
// Decodes a video file's first video track into BGRA pixel buffers of one size, with
// libavformat, libavcodec and libswscale.

#include <filesystem>
#include <memory>

#include "HalvornHostKit/capture/CaptureGeometry.h"
#include "HalvornStream/base/PixelBuffer.h"

namespace halvorn {

class DemoVideoReader {
 public:
  // None when the file cannot be opened, has no video track or no decoder for it, or the
  // size is one no pixel buffer can have.
  static std::unique_ptr<DemoVideoReader> open(const std::filesystem::path& file, PixelSize size);
  ~DemoVideoReader();
  DemoVideoReader(const DemoVideoReader&) = delete;
  DemoVideoReader& operator=(const DemoVideoReader&) = delete;

  PixelSize size() const;
  // The next picture, scaled to fill the size; none at the end of the video or on an error.
  PixelBufferRef next();

 private:
  DemoVideoReader();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvorn
