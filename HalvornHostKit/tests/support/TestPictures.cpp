/*
 * Pictures are computed from integer formulas alone, so the same format, size and frame number
 * give the same pixels on every run. The generators fill luma row by row, then chroma through
 * setChroma(), which hides whether Cb and Cr share a plane. toPlanar() reads through the matching
 * chromaAt() to bring either layout to separate planes.
 */
#include "support/TestPictures.h"

#include <algorithm>
#include <stdexcept>

namespace halvorn::test {

namespace {
bool isInterleaved(PixelFormat format) { return format == PixelFormat::nv12 || format == PixelFormat::nv24; }

// Writes chroma sample (x, y) of a Y'CbCr picture, planar or interleaved.
void setChroma(PixelBuffer& b, int x, int y, std::uint8_t cb, std::uint8_t cr) {
  if (isInterleaved(b.format())) {
    std::uint8_t* row = b.row(1, y);
    row[2 * x] = cb;
    row[2 * x + 1] = cr;
  } else {
    b.row(1, y)[x] = cb;
    b.row(2, y)[x] = cr;
  }
}

void chromaAt(const PixelBuffer& b, int x, int y, std::uint8_t& cb, std::uint8_t& cr) {
  if (isInterleaved(b.format())) {
    const std::uint8_t* row = b.row(1, y);
    cb = row[2 * x];
    cr = row[2 * x + 1];
  } else {
    cb = b.row(1, y)[x];
    cr = b.row(2, y)[x];
  }
}

// Called before any chroma access, because the helpers treat every format that is not interleaved
// as having Cb in plane 1 and Cr in plane 2.
void requireYuv(PixelFormat format) {
  if (format == PixelFormat::bgra) throw std::invalid_argument("Y'CbCr formats only");
}
}  // namespace

PixelBufferRef movingDesktop(PixelFormat format, int width, int height, int frame) {
  requireYuv(format);
  auto b = std::make_shared<PixelBuffer>(format, width, height);
  const int boxSize = height / 4;
  // The box wraps around inside the picture: at 1280x720 it is 180 wide, so frame 200 puts it at
  // 1400 % 1100 = 300. The lower bound of 1 keeps the modulus valid when the box is as wide as the
  // picture or wider.
  const int boxX = (frame * 7) % std::max(1, width - boxSize);
  const int boxY = (frame * 3) % std::max(1, height - boxSize);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = b->row(0, y);
    for (int x = 0; x < width; ++x) {
      int luma = 40 + (x + y) * 120 / (width + height);
      // Text-like lines scrolling by one row per frame.
      const int line = (y + frame) % 12;
      // Two rows in twelve carry text, with five of every seven 5-pixel cells lit. Adding `frame`
      // in both terms makes the cell pattern travel with its line.
      if (line < 2 && (x / 5 + (y + frame) / 12) % 7 < 5) luma = 220;
      if (x >= boxX && x < boxX + boxSize && y >= boxY && y < boxY + boxSize)
        luma = 200 - ((x - boxX) ^ (y - boxY)) % 64;
      row[x] = static_cast<std::uint8_t>(luma);
    }
  }
  const auto& chroma = b->plane(1);
  const int cw = isInterleaved(format) ? chroma.width : chroma.width;
  const int sx = width / cw;
  const int sy = height / chroma.height;
  for (int y = 0; y < chroma.height; ++y) {
    for (int x = 0; x < cw; ++x) {
      const int px = x * sx;
      const int py = y * sy;
      // Tested at the luma position of the chroma sample, so the coloured box stays under the luma
      // box in 4:2:0 and 4:4:4 alike.
      const bool inBox = px >= boxX && px < boxX + boxSize && py >= boxY && py < boxY + boxSize;
      setChroma(*b, x, y, static_cast<std::uint8_t>(inBox ? 90 : 128 + (px * 40) / width),
                static_cast<std::uint8_t>(inBox ? 170 : 128 - (py * 30) / height));
    }
  }
  return b;
}

PixelBufferRef colourStripes(PixelFormat format, int width, int height) {
  requireYuv(format);
  auto b = std::make_shared<PixelBuffer>(format, width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = b->row(0, y);
    for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(60 + (x + y) * 100 / (width + height));
  }
  const auto& chroma = b->plane(1);
  for (int y = 0; y < chroma.height; ++y) {
    for (int x = 0; x < chroma.width; ++x) {
      // Averaging any 2x2 block gives 128 for both, (64 + 192) / 2 and (80 + 176) / 2, so
      // subsampling turns the pattern into plain grey.
      setChroma(*b, x, y, static_cast<std::uint8_t>(x % 2 == 0 ? 64 : 192),
                static_cast<std::uint8_t>(y % 2 == 0 ? 80 : 176));
    }
  }
  return b;
}

PixelBufferRef toPlanar(const PixelBuffer& picture) {
  requireYuv(picture.format());
  // bgra has been rejected by now, so whatever is not 4:2:0 is taken as 4:4:4.
  const bool subsampled = picture.format() == PixelFormat::nv12 || picture.format() == PixelFormat::yuv420p;
  auto out = std::make_shared<PixelBuffer>(subsampled ? PixelFormat::yuv420p : PixelFormat::yuv444p,
                                           picture.width(), picture.height(), picture.range());
  for (int y = 0; y < picture.height(); ++y) {
    std::copy_n(picture.row(0, y), picture.width(), out->row(0, y));
  }
  for (int y = 0; y < out->plane(1).height; ++y) {
    for (int x = 0; x < out->plane(1).width; ++x) {
      std::uint8_t cb = 0;
      std::uint8_t cr = 0;
      chromaAt(picture, x, y, cb, cr);
      out->row(1, y)[x] = cb;
      out->row(2, y)[x] = cr;
    }
  }
  return out;
}

}  // namespace halvorn::test
