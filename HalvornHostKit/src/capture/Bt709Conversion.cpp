#include "capture/Bt709Conversion.h"

#include <algorithm>

namespace halvorn {

namespace {
// Coefficients in 16-bit fixed point: BT.709 luma and chroma weights scaled to the limited
// ranges, 219 / 255 for Y' and 224 / 255 for Cb and Cr.
constexpr int shift = 16;
constexpr int yR = 11966, yG = 40254, yB = 4064;
constexpr int cbR = -6598, cbG = -22187, cbB = 28785;
constexpr int crR = 28785, crG = -26148, crB = -2637;
constexpr int lumaOffset = (16 << shift) + (1 << (shift - 1));
constexpr int chromaOffset = (128 << shift) + (1 << (shift - 1));

inline std::uint8_t clamp8(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

void lumaRow(const std::uint8_t* bgra, int width, std::uint8_t* y) {
  for (int x = 0; x < width; ++x) {
    const int b = bgra[4 * x], g = bgra[4 * x + 1], r = bgra[4 * x + 2];
    y[x] = static_cast<std::uint8_t>((yR * r + yG * g + yB * b + lumaOffset) >> shift);
  }
}
}  // namespace

void bgraToBt709(const std::uint8_t* pixels, int stride, int width, int height, PixelBuffer& out) {
  for (int y = 0; y < height; ++y)
    lumaRow(pixels + static_cast<std::ptrdiff_t>(stride) * y, width, out.row(0, y));
  if (out.format() != PixelFormat::nv12) {
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* bgra = pixels + static_cast<std::ptrdiff_t>(stride) * y;
      std::uint8_t* cbcr = out.row(1, y);
      for (int x = 0; x < width; ++x) {
        const int b = bgra[4 * x], g = bgra[4 * x + 1], r = bgra[4 * x + 2];
        cbcr[2 * x] = clamp8((cbR * r + cbG * g + cbB * b + chromaOffset) >> shift);
        cbcr[2 * x + 1] = clamp8((crR * r + crG * g + crB * b + chromaOffset) >> shift);
      }
    }
    return;
  }
  // Sums of 2x2 blocks, so the weights take two more bits of shift; a last odd row or column
  // counts twice. The even pairs of a row first, which the compiler vectorizes, then the odd
  // last column.
  const int pairs = width / 2;
  constexpr int blockOffset = (128 << (shift + 2)) + (1 << (shift + 1));
  const auto block = [](std::uint8_t* cbcr, int b, int g, int r) {
    cbcr[0] = clamp8((cbR * r + cbG * g + cbB * b + blockOffset) >> (shift + 2));
    cbcr[1] = clamp8((crR * r + crG * g + crB * b + blockOffset) >> (shift + 2));
  };
  for (int cy = 0; cy < (height + 1) / 2; ++cy) {
    const std::uint8_t* top = pixels + static_cast<std::ptrdiff_t>(stride) * (2 * cy);
    const std::uint8_t* bottom =
        pixels + static_cast<std::ptrdiff_t>(stride) * std::min(2 * cy + 1, height - 1);
    std::uint8_t* cbcr = out.row(1, cy);
    for (int cx = 0; cx < pairs; ++cx) {
      const std::uint8_t* t = top + 8 * cx;
      const std::uint8_t* u = bottom + 8 * cx;
      block(cbcr + 2 * cx, t[0] + t[4] + u[0] + u[4], t[1] + t[5] + u[1] + u[5], t[2] + t[6] + u[2] + u[6]);
    }
    if (width % 2 != 0) {
      const std::uint8_t* t = top + 4 * (width - 1);
      const std::uint8_t* u = bottom + 4 * (width - 1);
      block(cbcr + 2 * pairs, 2 * (t[0] + u[0]), 2 * (t[1] + u[1]), 2 * (t[2] + u[2]));
    }
  }
}

}  // namespace halvorn
