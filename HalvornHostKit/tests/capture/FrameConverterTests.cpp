// The capture's conversion of BGRA to BT.709 limited-range Y'CbCr: the quick road that every
// unscaled frame takes, against known colours and against the scaler's careful conversion.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "HalvornHostKit/capture/FrameConverter.h"

namespace halvorn {
namespace {

struct Bgra {
  std::uint8_t b, g, r;
};

std::vector<std::uint8_t> solid(int width, int height, Bgra colour) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = colour.b;
    pixels[i + 1] = colour.g;
    pixels[i + 2] = colour.r;
    pixels[i + 3] = 0;
  }
  return pixels;
}

TEST(FrameConverter, KnownColoursComeOutAsBt709LimitedRange) {
  struct Case {
    const char* name;
    Bgra colour;
    int y, cb, cr;
  };
  const Case cases[] = {{"black", {0, 0, 0}, 16, 128, 128},  {"white", {255, 255, 255}, 235, 128, 128},
                        {"red", {0, 0, 255}, 63, 102, 240},  {"green", {0, 255, 0}, 173, 42, 26},
                        {"blue", {255, 0, 0}, 32, 240, 118}, {"grey", {128, 128, 128}, 126, 128, 128}};
  for (const PixelFormat format : {PixelFormat::nv12, PixelFormat::nv24}) {
    for (const auto& c : cases) {
      FrameConverter converter;
      const auto pixels = solid(6, 4, c.colour);
      const auto out = converter.convert(pixels.data(), 6 * 4, 6, 4, format, {6, 4});
      EXPECT_EQ(out->row(0, 3)[5], c.y) << c.name;
      EXPECT_EQ(out->row(1, 1)[0], c.cb) << c.name;
      EXPECT_EQ(out->row(1, 1)[1], c.cr) << c.name;
    }
  }
}

// A smooth picture, so that the scaler's wider chroma filter sees what a 2x2 mean sees.
std::vector<std::uint8_t> gradient(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = static_cast<std::uint8_t>(255 - x * 128 / width);
    }
  }
  return pixels;
}

// Y', Cb and Cr of a colour by the formula, in floating point.
std::array<double, 3> bt709(double b, double g, double r) {
  return {16 + 219.0 / 255 * (0.2126 * r + 0.7152 * g + 0.0722 * b),
          128 + 224.0 / 255 * (-0.2126 / 1.8556 * r - 0.7152 / 1.8556 * g + 0.5 * b),
          128 + 224.0 / 255 * (0.5 * r - 0.7152 / 1.5748 * g - 0.0722 / 1.5748 * b)};
}

// Every byte drawn at random, so no channel or lane can stand in for another unnoticed.
std::vector<std::uint8_t> noise(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  unsigned seed = 17;
  for (auto& byte : pixels) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(seed >> 16);
  }
  return pixels;
}

// Cb and Cr of chroma sample (cx, cy), interleaved or planar.
std::pair<int, int> chromaAt(const PixelBuffer& out, int cx, int cy) {
  if (out.planes() == 2) return {out.row(1, cy)[2 * cx], out.row(1, cy)[2 * cx + 1]};
  return {out.row(1, cy)[cx], out.row(2, cy)[cx]};
}

TEST(FrameConverter, FollowsTheFormulaAtEverySizeWithChromaTheMeanOfEachBlock) {
  // Odd sizes too: the last chroma sample of a row or column covers one pixel only. Widths
  // on either side of the 8 and 16 pixels the vector road takes at once.
  const std::pair<int, int> sizes[] = {{64, 32}, {65, 33}, {7, 3}, {1, 1}, {15, 2}, {17, 5}, {33, 4}};
  for (const auto& [width, height] : sizes) {
    for (const bool random : {false, true}) {
      const auto pixels = random ? noise(width, height) : gradient(width, height);
      const auto at = [&](int x, int y) { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; };
      for (const PixelFormat format :
           {PixelFormat::nv12, PixelFormat::nv24, PixelFormat::yuv420p, PixelFormat::yuv444p}) {
        FrameConverter converter;
        const auto out = converter.convert(pixels.data(), width * 4, width, height, format, {width, height});
        const int step = format == PixelFormat::nv12 || format == PixelFormat::yuv420p ? 2 : 1;
        double worst = 0;
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            const auto expected = bt709(at(x, y)[0], at(x, y)[1], at(x, y)[2]);
            worst = std::max(worst, std::abs(out->row(0, y)[x] - expected[0]));
          }
        }
        for (int cy = 0; cy * step < height; ++cy) {
          for (int cx = 0; cx * step < width; ++cx) {
            double b = 0, g = 0, r = 0;
            for (int dy = 0; dy < step; ++dy) {
              for (int dx = 0; dx < step; ++dx) {
                const auto* p = at(std::min(cx * step + dx, width - 1), std::min(cy * step + dy, height - 1));
                b += p[0];
                g += p[1];
                r += p[2];
              }
            }
            const double n = step * step;
            const auto expected = bt709(b / n, g / n, r / n);
            const auto [cb, cr] = chromaAt(*out, cx, cy);
            worst = std::max(worst, std::abs(cb - std::clamp(expected[1], 0.0, 255.0)));
            worst = std::max(worst, std::abs(cr - std::clamp(expected[2], 0.0, 255.0)));
          }
        }
        EXPECT_LE(worst, 0.52) << width << "x" << height << " format " << static_cast<int>(format)
                               << (random ? " noise" : " gradient");
      }
    }
  }
}

TEST(FrameConverter, TheQuickRoadMatchesTheScalersCarefulOne) {
  const auto pixels = gradient(64, 32);
  for (const PixelFormat format : {PixelFormat::nv12, PixelFormat::nv24}) {
    FrameConverter quick(FrameConverter::Quality::fast);
    FrameConverter careful(FrameConverter::Quality::high);
    const auto a = quick.convert(pixels.data(), 64 * 4, 64, 32, format, {64, 32});
    const auto b = careful.convert(pixels.data(), 64 * 4, 64, 32, format, {64, 32});
    int worst = 0;
    for (int plane = 0; plane < 2; ++plane) {
      const auto& p = a->plane(plane);
      for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width * (plane == 0 ? 1 : 2); ++x) {
          worst = std::max(worst, std::abs(a->row(plane, y)[x] - b->row(plane, y)[x]));
        }
      }
    }
    EXPECT_LE(worst, 2) << (format == PixelFormat::nv12 ? "nv12" : "nv24");
  }
}

}  // namespace
}  // namespace halvorn
