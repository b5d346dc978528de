#pragma once
// Known pictures for the end-to-end tests: drawn on the X server's root window, compared
// with what the client composed. A picture carries its own number in a row of large
// black and white blocks at the top, so a test can tell which drawn picture a decoded one
// shows even while the screen moves.

#include <cstdint>
#include <optional>
#include <vector>

#include "HalvornStream/base/PixelBuffer.h"

namespace halvorn::testing {

// 8-bit RGB, rows packed.
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// The stamp: `stampBits` blocks of `stampBlockWidth` x `stampHeight` pixels at the top left.
inline constexpr int stampBits = 16;
inline constexpr int stampBlockWidth = 64;
inline constexpr int stampHeight = 48;

// Soft gradients shifted `offset` pixels to the left (so a growing offset scrolls the
// picture), grey marker stripes around every band boundary of two, three and four bands
// (a band composed in the wrong place costs many decibels), and `number` stamped on top.
// The gradients repeat every two screen widths; they are computed once.
class KnownPicture {
 public:
  KnownPicture(int width, int height);
  RgbPicture at(int offset, std::uint16_t number) const;

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> background_;  // two widths of gradients, rows packed
};

// The root window's size; nothing when no X server answers ($DISPLAY).
std::optional<std::pair<int, int>> screenSize();
// Puts `picture` on the root window at the top left and waits until the server has it.
bool drawOnScreen(const RgbPicture& picture);

// The stamp read back from a decoded picture of a screen `screenWidth` pixels wide, at any
// capture scale; nothing when unreadable.
std::optional<std::uint16_t> readStamp(const PixelBuffer& picture, int screenWidth);

// `picture` as the host's capture would scale it to `width` x `height` (the same scaler),
// so a comparison measures the stream and not the scaling.
RgbPicture scaledLikeCapture(const RgbPicture& picture, int width, int height);

// Peak signal-to-noise ratio in dB over all RGB samples; 0 when the sizes differ, 99 when
// identical.
double psnr(const RgbPicture& expected, const PixelBuffer& decoded);

}  // namespace halvorn::testing
