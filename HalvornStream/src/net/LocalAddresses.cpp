#include "HalvornStream/net/LocalAddresses.h"

#include <net/if.h>

#include <algorithm>

namespace halvorn::LocalAddresses {
namespace {

constexpr std::size_t maxGlobalIPv6 = 4;
constexpr std::uint8_t globalUnicastMask = 0xE0;
constexpr std::uint8_t globalUnicastPrefix = 0x20;

// fd7a:115c:a1e0::/48
bool inSharedV6(const IpAddress& a) {
  return a.isV6() && a[0] == 0xFD && a[1] == 0x7A && a[2] == 0x11 && a[3] == 0x5C && a[4] == 0xA1 &&
         a[5] == 0xE0;
}

}  // namespace

std::optional<Bytes> addressBytes(std::string_view text) {
  const auto address = IpAddress::parse(text);
  if (!address) return std::nullopt;
  return Bytes(address->bytes().begin(), address->bytes().end());
}

bool isLoopback(const IpAddress& a) {
  if (a.isV4()) return a[0] == 127;
  return a == IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}

bool isLinkLocal(const IpAddress& a) {
  if (a.isV4()) return a[0] == 169 && a[1] == 254;
  return a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
}

bool isPrivateRange(const IpAddress& a) {
  if (a.isV4()) return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
  return (a[0] & 0xFE) == 0xFC && !inSharedV6(a);
}

bool isSharedRange(const IpAddress& a) {
  if (a.isV4()) return a[0] == 100 && (a[1] & 0xC0) == 64;
  return inSharedV6(a);
}

bool isNearby(std::string_view text) {
  const auto a = IpAddress::parse(text);
  return a && (isLoopback(*a) || isLinkLocal(*a) || isPrivateRange(*a) || isSharedRange(*a));
}

bool isNearbyFlow(std::string_view remoteText, const std::optional<std::string>& localText,
                  const InterfaceReader& interfaces) {
  const auto remote = IpAddress::parse(remoteText);
  if (!remote) return false;
  const auto local = localText ? IpAddress::parse(*localText) : std::nullopt;
  if (!local) return false;
  if (isLoopback(*remote)) return true;
  if (isSharedRange(*remote) || isSharedRange(*local)) return isSharedRange(*remote) && isSharedRange(*local);
  if (isLinkLocal(*remote)) return true;
  if (!isPrivateRange(*remote)) return false;
  return sharesLocalSubnet(*remote, *local, interfaces);
}

bool isPublic(std::string_view text) {
  const auto a = IpAddress::parse(text);
  if (!a || isLoopback(*a) || isLinkLocal(*a) || isPrivateRange(*a) || isSharedRange(*a)) return false;
  if (a->isV6()) return ((*a)[0] & globalUnicastMask) == globalUnicastPrefix;
  const auto b0 = (*a)[0], b1 = (*a)[1], b2 = (*a)[2];
  if (b0 == 0 || b0 >= 224) return false;
  if (b0 == 192 && b1 == 0 && b2 == 2) return false;     // documentation
  if (b0 == 198 && b1 == 51 && b2 == 100) return false;  // documentation
  if (b0 == 203 && b1 == 0 && b2 == 113) return false;   // documentation
  if (b0 == 198 && (b1 & 0xFE) == 18) return false;      // benchmarking
  return true;
}

bool sharesLocalSubnet(const IpAddress& remote, const IpAddress& local, const InterfaceReader& interfaces) {
  if (remote.size() != local.size()) return false;
  const auto list = interfaces ? interfaces() : std::nullopt;
  if (!list) return false;
  for (const auto& entry : *list) {
    if (!entry.address || !entry.netmask || entry.address->size() != local.size() ||
        entry.netmask->size() != local.size() || *entry.address != local) {
      continue;
    }
    for (std::size_t i = 0; i < local.size(); ++i) {
      if (((remote[i] ^ local[i]) & (*entry.netmask)[i]) != 0) return false;
    }
    return true;
  }
  return false;
}

std::vector<std::string> globalIPv6(const InterfaceReader& interfaces) {
  std::vector<std::string> found;
  const auto list = interfaces ? interfaces() : std::nullopt;
  if (!list) return found;
  for (const auto& entry : *list) {
    if (!(entry.flags & IFF_UP) || (entry.flags & IFF_LOOPBACK) || !entry.address || !entry.address->isV6()) {
      continue;
    }
    if (((*entry.address)[0] & globalUnicastMask) != globalUnicastPrefix) continue;
    auto text = entry.address->toString();
    if (std::find(found.begin(), found.end(), text) != found.end()) continue;
    found.push_back(std::move(text));
    if (found.size() == maxGlobalIPv6) break;
  }
  return found;
}

}  // namespace halvorn::LocalAddresses
