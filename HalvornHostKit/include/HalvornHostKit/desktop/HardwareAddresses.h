#pragma once
// The machine's Ethernet-style hardware addresses, for waking it over the network, and
// whether it wakes for network access. Both read a sysfs tree whose root can be given, so
// that fixtures test them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

struct HardwareAddressOptions {
  std::filesystem::path sysRoot = "/sys";
  // The interface of the default route, listed first; none when there is no default route.
  std::optional<std::string> defaultInterface;
  // Virtual interfaces (bridges, veths, dummies, tunnels) are left out unless this is set.
  bool keepVirtual = false;
};

// Six bytes from "02:11:22:33:44:55": pieces that do not read as one hexadecimal byte are
// dropped; none unless exactly six are left and they are not all zero.
std::optional<Bytes> parseMACAddress(std::string_view text);

// The interfaces under `sysRoot`/class/net that have a usable address: loopback, virtual ones
// (unless kept) and all-zero addresses left out; the default interface first, the rest by name.
std::vector<std::string> wakeInterfaces(const HardwareAddressOptions& options);

// At most `limit` addresses of `wakeInterfaces`, without repeats.
std::vector<Bytes> hardwareAddresses(const HardwareAddressOptions& options, std::size_t limit = 2);

// True when one of `wakeInterfaces` wakes the machine: the driver's wake-on-LAN options
// (ETHTOOL_GWOL) are set, or, where the driver cannot say, its device's power/wakeup is
// "enabled".
bool wakesForNetwork(const HardwareAddressOptions& options);

// The options for this machine: /sys and the live IPv4 (else IPv6) default route.
HardwareAddressOptions currentHardwareAddressOptions();

}  // namespace halvorn
