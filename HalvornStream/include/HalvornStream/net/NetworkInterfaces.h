#pragma once
// The machine's interface addresses as getifaddrs lists them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "HalvornStream/net/IpAddress.h"

namespace halvorn {

struct InterfaceAddress {
  std::string name;
  unsigned flags = 0;  // IFF_UP, IFF_LOOPBACK, ...
  std::optional<IpAddress> address;
  std::optional<IpAddress> netmask;
};

using InterfaceList = std::vector<InterfaceAddress>;
// Gives the current list, or nothing when it cannot be read. Injected so tests can supply one.
using InterfaceReader = std::function<std::optional<InterfaceList>()>;

// getifaddrs, in its order; entries of other families carry no address.
std::optional<InterfaceList> readInterfaceAddresses();

}  // namespace halvorn
