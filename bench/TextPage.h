#pragma once
// The busy desktop of the benchmarks: a terminal page of coloured text-like glyphs, the
// content that codes at the rates of a real terminal or browser scrolling at 1080p60.

#include <cstdint>
#include <vector>

#include "support/ScreenPictures.h"

namespace halvorn::bench {

// Rows of words of varying length in a few colours on a dark ground, each glyph a handful of
// one-pixel strokes in an 8x16 cell, like a small font. Fixed seeds, so every run draws the
// same page.
testing::RgbPicture textPage(int width, int height);

// The page as the screen holds it: 4 bytes a pixel, B G R and an opaque fourth.
std::vector<std::uint8_t> bgraPixels(const testing::RgbPicture& picture);

}  // namespace halvorn::bench
