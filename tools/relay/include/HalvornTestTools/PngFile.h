#pragma once
// Pictures as PNG files, for tests and tools that need to look at what was decoded.

#include <cstdint>
#include <string>
#include <vector>

#include "HalvornStream/base/PixelBuffer.h"

namespace halvorn::testing {

class PngFile {
 public:
  // Writes a bgra, nv12 or nv24 picture as an 8-bit RGB PNG; Y'CbCr goes through BT.709 in
  // the picture's range. False for another format or a file that cannot be written.
  static bool write(const PixelBuffer& picture, const std::string& path);
  // The RGB bytes write() stores, row after row; empty for another format.
  static std::vector<std::uint8_t> rgb(const PixelBuffer& picture);
};

}  // namespace halvorn::testing
