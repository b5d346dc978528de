#pragma once
// Size rules of the screen capture: the output size for a scale, and how a demo video's file
// name tells its aspect and pixel size.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace halvorn {

struct PixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// 2 x round(native x scale / 2) per side (halves away from zero), at least 2: always even.
// The scale must be finite (callers check).
PixelSize scaledSize(int nativeWidth, int nativeHeight, double scale);

// A file stem such as "2732x2048" describes width over height; anything but exactly two
// numbers between the letters x gives 1.
double demoVideoAspect(std::string_view stem);
// The first and last integer pieces of the stem, rounded down to even; 1920 x 1080 when none.
PixelSize demoVideoSourceSize(std::string_view stem);
// The video whose aspect is closest (in log ratio) to the client's screen, or 1.6 when the
// client's width is below 1; the earlier one on a tie. None for an empty list.
std::optional<std::size_t> chooseDemoVideo(const std::vector<std::filesystem::path>& videos,
                                           PixelSize clientScreen);

}  // namespace halvorn
