/*
 * Converts a picture to packed RGB rows and hands them to libpng's simplified writer. BGRA is
 * reordered; the Y'CbCr formats go pixel by pixel through BT.709, with the constants chosen by the
 * picture's range. write() stores exactly what rgb() returns, so tests can compare pixels without
 * reading a file.
 */
#include "HalvornTestTools/PngFile.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace halvorn::testing {

namespace {

// BT.709 Y'CbCr to R'G'B'. Limited range puts luma on 16...235 and chroma on 16...240.
struct Conversion {
  double lumaScale, lumaOffset, chromaScale;
};
constexpr Conversion limitedRange{255.0 / 219.0, 16, 255.0 / 224.0};
constexpr Conversion fullRange{1, 0, 1};
constexpr double kr = 0.2126, kb = 0.0722;

std::uint8_t clampByte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// In limited range, luma 235 with both chroma at 128 gives (235 - 16) * 255 / 219 = 255 in all
// three channels, which is white; luma 16 gives 0. Green is what remains of luma once the red and
// blue shares are taken out. Results beyond 0 to 255 are clamped.
void toRgb(const Conversion& c, int y, int cb, int cr, std::uint8_t* out) {
  const double luma = (y - c.lumaOffset) * c.lumaScale;
  const double blue = (cb - 128) * c.chromaScale;
  const double red = (cr - 128) * c.chromaScale;
  out[0] = clampByte(luma + 2 * (1 - kr) * red);
  out[1] =
      clampByte(luma - 2 * kb * (1 - kb) / (1 - kb - kr) * blue - 2 * kr * (1 - kr) / (1 - kb - kr) * red);
  out[2] = clampByte(luma + 2 * (1 - kb) * blue);
}

}  // namespace

std::vector<std::uint8_t> PngFile::rgb(const PixelBuffer& picture) {
  const auto format = picture.format();
  if (format != PixelFormat::bgra && format != PixelFormat::nv12 && format != PixelFormat::nv24) return {};
  const int width = picture.width(), height = picture.height();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  const auto& conversion = picture.range() == ColorRange::full ? fullRange : limitedRange;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3;
    if (format == PixelFormat::bgra) {
      const std::uint8_t* src = picture.row(0, y);
      for (int x = 0; x < width; ++x, src += 4, dst += 3) {
        // Swaps blue and red; the fourth byte, alpha, is left out.
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
      continue;
    }
    // Chroma planes are interleaved Cb, Cr; nv12 has one pair for each 2 x 2 block.
    const int shift = format == PixelFormat::nv12 ? 1 : 0;
    const std::uint8_t* luma = picture.row(0, y);
    // The clamp keeps odd sizes inside the plane: with 5 rows of luma over 2 of chroma, row 4
    // would ask for chroma row 2 and gets row 1.
    const std::uint8_t* chroma = picture.row(1, std::min(y >> shift, picture.plane(1).height - 1));
    const int chromaWidth = picture.plane(1).width;
    for (int x = 0; x < width; ++x, dst += 3) {
      const int cx = std::min(x >> shift, chromaWidth - 1);
      toRgb(conversion, luma[x], chroma[2 * cx], chroma[2 * cx + 1], dst);
    }
  }
  return out;
}

bool PngFile::write(const PixelBuffer& picture, const std::string& path) {
  const auto pixels = rgb(picture);
  // Also true for a picture without pixels.
  if (pixels.empty()) return false;
  png_image image;
  // libpng expects the structure zeroed with its version set.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width());
  image.height = static_cast<png_uint_32>(picture.height());
  image.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng that the rows are packed without padding.
  const bool written = png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return written;
}

}  // namespace halvorn::testing
