#pragma once
// How a frame is cut into full-width horizontal bands, and how many bands the host asks for.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace halvorn {

struct BandRect {
  int top = 0;     // rows above the band
  int height = 0;  // rows of the band

  friend bool operator==(const BandRect&, const BandRect&) = default;
};

// Fewest rows a band may have, and most bands a frame is cut into.
constexpr std::int64_t minBandHeight = 64;
constexpr std::int64_t maxBands = 4;
// Band heights other than the last are a multiple of this (the coder's block rows).
constexpr int bandRowAlignment = 16;

// The band count actually used for a requested count: at most height / 64 and 4, at least 1.
std::int64_t usableBandCount(std::int64_t requested, std::int64_t height);

// Bands from the top for `usableBandCount(requested, height)` bands: all but the last are
// floor(floor(height / n) / 16) * 16 rows, the last takes the rest. Empty for a height that
// is not positive or does not fit 32 bits.
std::vector<BandRect> bandLayout(std::int64_t height, std::int64_t requested);

// A decimal integer: an optional "+" or "-", then digits only, within 64 bits.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// The band count that an environment value asks for, clamped to 1...4; nothing when the
// value is absent, empty or not a decimal integer.
std::optional<std::int64_t> bandsFromEnvironment(const char* value);

// Band sessions a machine with `onlineProcessors` processors codes side by side with profit:
// one per four processors, 1...4.
int parallelCoderCount(long onlineProcessors);

// The band count that the host asks for when the client takes bands: the environment value
// when readable; else one band per whole megapixel of the picture, as many as the
// processors code side by side, at least 1 (and 1 below 64 rows). 1920 x 1080 on eight or
// more processors is cut in two.
std::int64_t recommendedBandCount(std::int64_t width, std::int64_t height, const char* environmentValue,
                                  long onlineProcessors);

}  // namespace halvorn
