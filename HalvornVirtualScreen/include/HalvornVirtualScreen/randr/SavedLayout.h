#pragma once
// What the virtual displays changed on the X screen, kept as text on the root window so that
// the next run repairs it after a crash: the screen size before the first display was made,
// and each physical CRTC's state before it began to mirror one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

struct SavedLayout {
  struct Screen {
    int width = 0;
    int height = 0;
    int widthMM = 0;
    int heightMM = 0;
    friend bool operator==(const Screen&, const Screen&) = default;
  };
  struct Crtc {
    std::uint32_t crtc = 0;
    std::uint32_t mode = 0;
    int x = 0;
    int y = 0;
    std::uint16_t rotation = 1;
    std::vector<std::uint32_t> outputs;
    // A mode the mirroring added to the physical output, removed again on restore; 0 for none.
    std::uint32_t addedMode = 0;
    friend bool operator==(const Crtc&, const Crtc&) = default;
  };

  std::optional<Screen> screen;
  std::vector<Crtc> crtcs;

  bool empty() const { return !screen && crtcs.empty(); }
  friend bool operator==(const SavedLayout&, const SavedLayout&) = default;
};

std::string formatSavedLayout(const SavedLayout& layout);
// Lines that do not read are skipped; sizes and counts are bounded.
SavedLayout parseSavedLayout(std::string_view text);

}  // namespace halvorn
