// The layout a crashed run saved on the root window, which any client of the X server can
// rewrite: whatever parses keeps its bounds and formats back to the same layout.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "HalvornVirtualScreen/randr/SavedLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto layout = halvorn::parseSavedLayout(text);
  if (layout.screen && (layout.screen->width < 1 || layout.screen->width > 32767)) std::abort();
  for (const auto& crtc : layout.crtcs) {
    if (crtc.crtc == 0 || crtc.outputs.size() > 64) std::abort();
  }
  if (layout.crtcs.size() > 64) std::abort();
  if (!(halvorn::parseSavedLayout(halvorn::formatSavedLayout(layout)) == layout)) std::abort();
  return 0;
}
