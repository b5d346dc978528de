#include "HalvornHostKit/desktop/CursorPng.h"

#include <png.h>

#include <algorithm>

namespace halvorn {

Bytes cursorBitmap(std::span<const std::uint32_t> argb, int width, int height, int outWidth, int outHeight) {
  Bytes out(static_cast<std::size_t>(outWidth) * static_cast<std::size_t>(outHeight) * 4);
  if (width <= 0 || height <= 0 ||
      argb.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
    return out;
  std::size_t at = 0;
  for (int y = 0; y < outHeight; ++y) {
    const int sourceY = std::min(height - 1, y * height / outHeight);
    for (int x = 0; x < outWidth; ++x) {
      const int sourceX = std::min(width - 1, x * width / outWidth);
      const std::uint32_t pixel = argb[static_cast<std::size_t>(sourceY) * static_cast<std::size_t>(width) +
                                       static_cast<std::size_t>(sourceX)];
      out[at++] = static_cast<std::uint8_t>(pixel >> 16);
      out[at++] = static_cast<std::uint8_t>(pixel >> 8);
      out[at++] = static_cast<std::uint8_t>(pixel);
      out[at++] = static_cast<std::uint8_t>(pixel >> 24);
    }
  }
  return out;
}

namespace {

void appendToBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flushNothing(png_structp) {}

}  // namespace

std::optional<Bytes> straightRgbaPng(const Bytes& premultiplied, int width, int height) {
  if (width <= 0 || height <= 0 ||
      premultiplied.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return std::nullopt;
  Bytes straight = premultiplied;
  for (std::size_t i = 0; i < straight.size(); i += 4) {
    const unsigned alpha = straight[i + 3];
    for (std::size_t c = 0; c < 3; ++c) {
      straight[i + c] =
          alpha == 0
              ? 0
              : static_cast<std::uint8_t>(std::min(255U, (straight[i + c] * 255U + alpha / 2) / alpha));
    }
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  Bytes out;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, appendToBytes, flushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y)
    png_write_row(png, straight.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace halvorn
