#include "HalvornHostKit/capture/CaptureGeometry.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace halvorn {
namespace {

constexpr int smallestSide = 2;
constexpr double defaultClientAspect = 1.6;
constexpr PixelSize defaultDemoSize{1920, 1080};

std::vector<std::string_view> pieces(std::string_view stem) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= stem.size()) {
    auto end = stem.find('x', start);
    if (end == std::string_view::npos) end = stem.size();
    if (end > start) out.push_back(stem.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<double> decimalNumber(std::string_view piece) {
  // strtod wants a terminated string and accepts leading blanks; a piece is a number only
  // when all of it reads as one.
  const std::string text(piece);
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> decimalInteger(std::string_view piece) {
  int value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

int roundDownToEven(int value) { return value - (value % 2 + 2) % 2; }

int scaledSide(int native, double scale) {
  const double half = std::round(static_cast<double>(native) * scale * 0.5);
  // Clamp before converting: a huge product must not overflow the integer.
  const double limited = std::min(half, static_cast<double>(std::numeric_limits<int>::max() / 2));
  return std::max(smallestSide, 2 * static_cast<int>(limited));
}

}  // namespace

PixelSize scaledSize(int nativeWidth, int nativeHeight, double scale) {
  return {scaledSide(nativeWidth, scale), scaledSide(nativeHeight, scale)};
}

double demoVideoAspect(std::string_view stem) {
  std::vector<double> numbers;
  for (auto piece : pieces(stem)) {
    if (auto n = decimalNumber(piece)) numbers.push_back(*n);
  }
  return numbers.size() == 2 ? numbers[0] / numbers[1] : 1.0;
}

PixelSize demoVideoSourceSize(std::string_view stem) {
  std::vector<int> integers;
  for (auto piece : pieces(stem)) {
    if (auto n = decimalInteger(piece)) integers.push_back(*n);
  }
  if (integers.empty()) return defaultDemoSize;
  return {roundDownToEven(integers.front()), roundDownToEven(integers.back())};
}

std::optional<std::size_t> chooseDemoVideo(const std::vector<std::filesystem::path>& videos,
                                           PixelSize clientScreen) {
  if (videos.empty()) return std::nullopt;
  const double target = clientScreen.width < 1
                            ? defaultClientAspect
                            : static_cast<double>(clientScreen.width) / clientScreen.height;
  std::size_t best = 0;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < videos.size(); ++i) {
    double distance = std::abs(std::log(demoVideoAspect(videos[i].stem().string()) / target));
    if (std::isnan(distance)) distance = std::numeric_limits<double>::infinity();  // a 0x0 name
    if (i == 0 || distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace halvorn
