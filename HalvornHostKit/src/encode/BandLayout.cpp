#include "HalvornHostKit/encode/BandLayout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace halvorn {

namespace {
// One x265 session spreads a picture's rows over a few processors only; cut into bands coded
// side by side, a 1080p picture comes out in half the time on eight. Smaller pictures code
// fast enough in one piece, and bands of less than a megapixel each gain nothing.
constexpr double pixelsPerBand = 1'000'000;
constexpr long processorsPerCoder = 4;
constexpr int maxCoders = 4;
}  // namespace

std::int64_t usableBandCount(std::int64_t requested, std::int64_t height) {
  std::int64_t n = std::min(requested, height / minBandHeight);
  n = std::min(n, maxBands);
  return std::max<std::int64_t>(n, 1);
}

std::vector<BandRect> bandLayout(std::int64_t height, std::int64_t requested) {
  if (height <= 0 || height > std::numeric_limits<std::int32_t>::max()) return {};
  const std::int64_t n = usableBandCount(requested, height);
  const std::int64_t bandHeight = (height / n) / bandRowAlignment * bandRowAlignment;
  std::vector<BandRect> bands;
  std::int64_t top = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t rows = i + 1 == n ? height - top : bandHeight;
    bands.push_back({static_cast<int>(top), static_cast<int>(rows)});
    top += rows;
  }
  return bands;
}

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  const bool signed_ = !text.empty() && (text.front() == '+' || text.front() == '-');
  const std::string_view digits = signed_ ? text.substr(1) : text;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars reads a leading "-" but not a "+".
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> bandsFromEnvironment(const char* value) {
  if (value == nullptr) return std::nullopt;
  const auto parsed = parseDecimalInteger(value);
  if (!parsed) return std::nullopt;
  return std::clamp<std::int64_t>(*parsed, 1, maxBands);
}

int parallelCoderCount(long onlineProcessors) {
  return static_cast<int>(std::clamp<long>(onlineProcessors / processorsPerCoder, 1, maxCoders));
}

std::int64_t recommendedBandCount(std::int64_t width, std::int64_t height, const char* environmentValue,
                                  long onlineProcessors) {
  if (auto fromEnvironment = bandsFromEnvironment(environmentValue)) return *fromEnvironment;
  if (width <= 0 || height < minBandHeight) return 1;
  // In floating point so that no product of two sizes can overflow.
  const double bySize = std::floor(static_cast<double>(width) * static_cast<double>(height) / pixelsPerBand);
  const double bands = std::min<double>(bySize, parallelCoderCount(onlineProcessors));
  return usableBandCount(static_cast<std::int64_t>(std::max(bands, 1.0)), height);
}

}  // namespace halvorn
