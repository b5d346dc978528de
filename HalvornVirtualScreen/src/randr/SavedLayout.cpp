#include "HalvornVirtualScreen/randr/SavedLayout.h"

#include <sstream>

namespace halvorn {

namespace {
// RandR's own limits: screens of at most 32767 pixels, at most this many outputs per CRTC.
constexpr int largestCoordinate = 32767;
constexpr std::size_t mostOutputs = 64;
constexpr std::size_t mostCrtcs = 64;

bool inRange(long long value, long long low, long long high) { return value >= low && value <= high; }
}  // namespace

std::string formatSavedLayout(const SavedLayout& layout) {
  std::ostringstream out;
  if (layout.screen) {
    out << "screen " << layout.screen->width << ' ' << layout.screen->height << ' ' << layout.screen->widthMM
        << ' ' << layout.screen->heightMM << '\n';
  }
  for (const auto& crtc : layout.crtcs) {
    out << "crtc " << crtc.crtc << ' ' << crtc.mode << ' ' << crtc.x << ' ' << crtc.y << ' ' << crtc.rotation
        << ' ' << crtc.addedMode;
    for (auto output : crtc.outputs) out << ' ' << output;
    out << '\n';
  }
  return out.str();
}

SavedLayout parseSavedLayout(std::string_view text) {
  SavedLayout layout;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "screen") {
      long long w = 0, h = 0, wmm = 0, hmm = 0;
      if (!(fields >> w >> h >> wmm >> hmm)) continue;
      if (!inRange(w, 1, largestCoordinate) || !inRange(h, 1, largestCoordinate) ||
          !inRange(wmm, 0, 1 << 20) || !inRange(hmm, 0, 1 << 20))
        continue;
      layout.screen = SavedLayout::Screen{int(w), int(h), int(wmm), int(hmm)};
    } else if (kind == "crtc" && layout.crtcs.size() < mostCrtcs) {
      long long crtc = 0, mode = 0, x = 0, y = 0, rotation = 0, added = 0;
      if (!(fields >> crtc >> mode >> x >> y >> rotation >> added)) continue;
      if (!inRange(crtc, 1, UINT32_MAX) || !inRange(mode, 0, UINT32_MAX) ||
          !inRange(x, -largestCoordinate, largestCoordinate) ||
          !inRange(y, -largestCoordinate, largestCoordinate) || !inRange(rotation, 1, UINT16_MAX) ||
          !inRange(added, 0, UINT32_MAX))
        continue;
      SavedLayout::Crtc saved{
          std::uint32_t(crtc), std::uint32_t(mode), int(x), int(y), std::uint16_t(rotation), {},
          std::uint32_t(added)};
      long long output = 0;
      bool valid = true;
      while (fields >> output) {
        if (!inRange(output, 1, UINT32_MAX) || saved.outputs.size() >= mostOutputs) {
          valid = false;
          break;
        }
        saved.outputs.push_back(std::uint32_t(output));
      }
      if (valid) layout.crtcs.push_back(std::move(saved));
    }
  }
  return layout;
}

}  // namespace halvorn
