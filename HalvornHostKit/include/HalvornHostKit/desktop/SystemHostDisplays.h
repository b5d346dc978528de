#pragma once
// The host's displays and machine facts on this Linux desktop: RandR for the displays, sysfs
// and the route table for the hardware addresses and wake-for-network.

#include <string>

#include "HalvornHostKit/desktop/HostDisplays.h"

namespace halvorn {

class SystemHostDisplays final : public HostDisplays {
 public:
  // An empty X display name means $DISPLAY.
  explicit SystemHostDisplays(std::string xDisplay = {}) : xDisplay_(std::move(xDisplay)) {}

  std::vector<Bytes> hardwareAddresses() override;
  bool wakesForNetwork() override;
  std::uint32_t physicalMain(std::uint32_t excluding) override;
  bool isVirtual(std::uint32_t display) override;
  std::optional<Mode> currentMode(std::uint32_t display) override;

 private:
  std::string xDisplay_;
};

}  // namespace halvorn
