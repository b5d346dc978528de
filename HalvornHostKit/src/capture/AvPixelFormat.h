#pragma once
// Our pixel formats as libswscale names them; shared by capture conversion and the encoder's
// picture transfer.

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "HalvornStream/base/PixelBuffer.h"

namespace halvorn {

inline AVPixelFormat avPixelFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::bgra:
      return AV_PIX_FMT_BGRA;
    case PixelFormat::nv12:
      return AV_PIX_FMT_NV12;
    case PixelFormat::nv24:
      return AV_PIX_FMT_NV24;
    case PixelFormat::yuv420p:
      return AV_PIX_FMT_YUV420P;
    case PixelFormat::yuv444p:
      return AV_PIX_FMT_YUV444P;
  }
  return AV_PIX_FMT_NONE;
}

}  // namespace halvorn
