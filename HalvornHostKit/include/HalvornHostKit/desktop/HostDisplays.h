#pragma once
// The host machine's facts that the server reports to a client: hardware addresses for
// wake-up, the wake-for-network setting, and which physical display to fall back to.
// `hardwareAddresses` and `wakesForNetwork` may block on a child process: keep them off the
// main thread.

#include <cstdint>
#include <vector>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

class HostDisplays {
 public:
  virtual ~HostDisplays() = default;
  // 0, 1 or 2 six-byte addresses, the primary Ethernet interface first.
  virtual std::vector<Bytes> hardwareAddresses() = 0;
  virtual bool wakesForNetwork() = 0;
  // A physical display other than `excluding`.
  virtual std::uint32_t physicalMain(std::uint32_t excluding) = 0;
};

}  // namespace halvorn
