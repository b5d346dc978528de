#pragma once
// The host machine's facts that the server reports to a client: hardware addresses for
// wake-up, the wake-for-network setting, and the displays behind the display list.
// `hardwareAddresses` and `wakesForNetwork` may block on the system: keep them off the host
// queue and the main thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

class HostDisplays {
 public:
  struct Mode {
    int width = 0;
    int height = 0;
    friend bool operator==(const Mode&, const Mode&) = default;
  };

  virtual ~HostDisplays() = default;
  // 0, 1 or 2 six-byte addresses, the default route's interface first.
  virtual std::vector<Bytes> hardwareAddresses() = 0;
  virtual bool wakesForNetwork() = 0;
  // A physical display other than `excluding`.
  virtual std::uint32_t physicalMain(std::uint32_t excluding) = 0;
  // True for a virtual display this host made (known by its name).
  virtual bool isVirtual(std::uint32_t display) = 0;
  // The display's current size in pixels; none when it cannot be read.
  virtual std::optional<Mode> currentMode(std::uint32_t display) = 0;
};

}  // namespace halvorn
