#include "HalvornHostKit/capture/CaptureDisplays.h"

#include <algorithm>

#include "capture/XcbConnection.h"

namespace halvorn {

std::vector<Monitor> XcbDisplaySource::monitors() {
  auto connection = XcbConnection::open(displayName_);
  if (!connection) return {};
  return connection->monitors();
}

std::vector<DisplayInfo> displayList(const std::vector<Monitor>& monitors) {
  std::vector<DisplayInfo> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors)
    out.push_back({m.id, m.name.empty() ? "Display" : m.name, m.width, m.height});
  return out;
}

std::optional<Monitor> mainMonitor(const std::vector<Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  auto primary = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
  return primary != monitors.end() ? *primary : monitors.front();
}

Monitor waitForDisplay(DisplaySource& source, std::optional<std::uint32_t> wanted,
                       const std::function<void(HostTime)>& sleep) {
  auto content = source.monitors();
  auto target = [&]() -> std::optional<std::uint32_t> {
    if (wanted) return wanted;
    if (auto main = mainMonitor(content)) return main->id;
    return std::nullopt;
  };
  auto find = [&](std::optional<std::uint32_t> id) {
    return std::find_if(content.begin(), content.end(), [&](const Monitor& m) { return id && m.id == *id; });
  };
  for (int pass = 0; pass < displayWaitPasses; ++pass) {
    if (find(target()) != content.end()) continue;
    sleep(displayWaitInterval);
    content = source.monitors();
  }
  if (auto found = find(target()); found != content.end()) return *found;
  if (!content.empty()) return content.front();
  throw CaptureError(CaptureError::noDisplayCode, "No display to capture");
}

}  // namespace halvorn
