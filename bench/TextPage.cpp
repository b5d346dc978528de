#include "TextPage.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

namespace halvorn::bench {

testing::RgbPicture textPage(int width, int height) {
  constexpr int cellWidth = 8;
  constexpr int cellHeight = 16;
  constexpr int glyphCount = 94;
  struct Rgb {
    std::uint8_t r, g, b;
  };
  constexpr Rgb ground{30, 30, 36};
  constexpr Rgb palette[] = {{208, 208, 208}, {208, 208, 208}, {208, 208, 208}, {120, 200, 110},
                             {230, 200, 90},  {110, 160, 240}, {230, 110, 100}, {200, 120, 220}};
  std::mt19937 random(12);
  const auto below = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Glyph rows as bit masks, bit x for column x.
  std::vector<std::array<std::uint8_t, cellHeight>> glyphs(glyphCount);
  for (auto& glyph : glyphs) {
    glyph.fill(0);
    const int strokes = 2 + below(4);
    for (int i = 0; i < strokes; ++i) {
      if (below(2) == 0) {  // across, on one row of the x-height box
        const int y = 3 + below(10);
        const int from = below(4);
        const int to = from + 2 + below(7 - from - 1);
        for (int x = from; x < to && x < 7; ++x) glyph[static_cast<std::size_t>(y)] |= std::uint8_t(1u << x);
      } else {  // down, from an ascender or the x-height to the baseline or a descender
        const int x = 1 + below(6);
        const int from = below(2) == 0 ? 2 : 6;
        const int to = below(5) == 0 ? 15 : 13;
        for (int y = from; y < to; ++y) glyph[static_cast<std::size_t>(y)] |= std::uint8_t(1u << x);
      }
    }
  }
  testing::RgbPicture page{width, height,
                           std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (std::size_t i = 0; i < page.rgb.size(); i += 3) {
    page.rgb[i] = ground.r;
    page.rgb[i + 1] = ground.g;
    page.rgb[i + 2] = ground.b;
  }
  const int columns = width / cellWidth;
  for (int row = 0; row < height / cellHeight; ++row) {
    const int length = below(6) == 0 ? below(12) : columns / 3 + below(columns * 2 / 3);
    int column = below(3) == 0 ? 4 * below(4) : 0;  // indented lines
    while (column < length) {
      const int word = 1 + below(10);
      const Rgb colour = palette[below(static_cast<int>(std::size(palette)))];
      for (int c = 0; c < word && column < length; ++c, ++column) {
        const auto& glyph = glyphs[static_cast<std::size_t>(below(glyphCount))];
        for (int y = 0; y < cellHeight; ++y) {
          for (int x = 0; x < cellWidth; ++x) {
            if ((glyph[static_cast<std::size_t>(y)] >> x & 1) == 0) continue;
            const std::size_t at =
                (static_cast<std::size_t>(row * cellHeight + y) * width + column * cellWidth + x) * 3;
            page.rgb[at] = colour.r;
            page.rgb[at + 1] = colour.g;
            page.rgb[at + 2] = colour.b;
          }
        }
      }
      ++column;  // the space between words
    }
  }
  return page;
}

std::vector<std::uint8_t> bgraPixels(const testing::RgbPicture& picture) {
  std::vector<std::uint8_t> bgra(picture.rgb.size() / 3 * 4);
  for (std::size_t i = 0, j = 0; i < picture.rgb.size(); i += 3, j += 4) {
    bgra[j] = picture.rgb[i + 2];
    bgra[j + 1] = picture.rgb[i + 1];
    bgra[j + 2] = picture.rgb[i];
    bgra[j + 3] = 255;
  }
  return bgra;
}

}  // namespace halvorn::bench
