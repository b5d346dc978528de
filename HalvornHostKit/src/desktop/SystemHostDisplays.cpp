#include "HalvornHostKit/desktop/SystemHostDisplays.h"

#include <algorithm>

#include "HalvornHostKit/desktop/DisplayLookup.h"
#include "HalvornHostKit/desktop/HardwareAddresses.h"

namespace halvorn {

std::vector<Bytes> SystemHostDisplays::hardwareAddresses() {
  return halvorn::hardwareAddresses(currentHardwareAddressOptions());
}

bool SystemHostDisplays::wakesForNetwork() {
  return halvorn::wakesForNetwork(currentHardwareAddressOptions());
}

std::uint32_t SystemHostDisplays::physicalMain(std::uint32_t excluding) {
  return choosePhysicalMain(readDisplays(xDisplay_), excluding);
}

bool SystemHostDisplays::isVirtual(std::uint32_t display) {
  const auto displays = readDisplays(xDisplay_);
  auto found =
      std::find_if(displays.begin(), displays.end(), [&](const DisplayEntry& d) { return d.id == display; });
  return found != displays.end() && isOwnVirtualDisplay(*found);
}

std::optional<HostDisplays::Mode> SystemHostDisplays::currentMode(std::uint32_t display) {
  const auto displays = readDisplays(xDisplay_);
  auto found =
      std::find_if(displays.begin(), displays.end(), [&](const DisplayEntry& d) { return d.id == display; });
  if (found == displays.end()) return std::nullopt;
  return Mode{found->width, found->height};
}

}  // namespace halvorn
