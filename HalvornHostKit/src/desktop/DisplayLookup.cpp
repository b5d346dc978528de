#include "HalvornHostKit/desktop/DisplayLookup.h"

#include <xcb/randr.h>

#include <algorithm>
#include <array>

#include "HalvornHostKit/desktop/VirtualScreenFactory.h"
#include "capture/XcbConnection.h"

namespace halvorn {

namespace {
constexpr std::array<std::string_view, 3> builtInPrefixes = {"eDP", "LVDS", "DSI"};
}  // namespace

bool isBuiltInOutput(std::string_view output) {
  return std::any_of(builtInPrefixes.begin(), builtInPrefixes.end(),
                     [&](std::string_view prefix) { return output.starts_with(prefix); });
}

bool isOwnVirtualDisplay(const DisplayEntry& display) {
  return isVirtualScreenName(display.name) ||
         std::any_of(display.outputs.begin(), display.outputs.end(),
                     [](const std::string& output) { return isVirtualScreenName(output); });
}

std::uint32_t choosePhysicalMain(const std::vector<DisplayEntry>& displays, std::uint32_t excluding) {
  std::vector<const DisplayEntry*> left;
  for (const auto& display : displays) {
    if (display.id != excluding && !isOwnVirtualDisplay(display)) left.push_back(&display);
  }
  if (left.empty()) {
    if (displays.empty()) return 0;
    auto primary =
        std::find_if(displays.begin(), displays.end(), [](const DisplayEntry& d) { return d.primary; });
    return primary != displays.end() ? primary->id : displays.front().id;
  }
  auto builtIn = std::find_if(left.begin(), left.end(), [](const DisplayEntry* d) {
    return std::any_of(d->outputs.begin(), d->outputs.end(),
                       [](const std::string& o) { return isBuiltInOutput(o); });
  });
  return builtIn != left.end() ? (*builtIn)->id : left.front()->id;
}

std::vector<DisplayEntry> readDisplays(const std::string& xDisplay) {
  auto connection = XcbConnection::open(xDisplay);
  if (!connection) return {};
  const auto monitors = connection->monitorsWithOutputs();
  if (monitors.empty()) return {};
  xcb_connection_t* c = connection->get();
  XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, connection->root()), nullptr));
  std::vector<DisplayEntry> out;
  for (const auto& [m, outputs] : monitors) {
    DisplayEntry& entry =
        out.emplace_back(DisplayEntry{m.id, m.name, m.x, m.y, m.width, m.height, m.primary, {}});
    if (!resources) continue;
    for (const xcb_randr_output_t output : outputs) {
      XcbReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
          c, xcb_randr_get_output_info(c, output, resources->config_timestamp), nullptr));
      if (!info) continue;
      entry.outputs.emplace_back(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                                 static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
    }
  }
  return out;
}

}  // namespace halvorn
