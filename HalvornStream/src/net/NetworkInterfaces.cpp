#include "HalvornStream/net/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace halvorn {
namespace {

std::optional<IpAddress> addressOf(const sockaddr* address) {
  if (!address) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    std::array<std::uint8_t, IpAddress::v4Size> bytes{};
    std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
    return IpAddress::v4(bytes);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    std::array<std::uint8_t, IpAddress::v6Size> bytes{};
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    return IpAddress::v6(bytes);
  }
  return std::nullopt;
}

}  // namespace

std::optional<InterfaceList> readInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  InterfaceList entries;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    InterfaceAddress item;
    item.name = entry->ifa_name ? entry->ifa_name : "";
    item.flags = entry->ifa_flags;
    item.address = addressOf(entry->ifa_addr);
    // A netmask only counts in the family of its address.
    if (item.address && entry->ifa_netmask && entry->ifa_netmask->sa_family == entry->ifa_addr->sa_family) {
      item.netmask = addressOf(entry->ifa_netmask);
    }
    entries.push_back(std::move(item));
  }
  ::freeifaddrs(list);
  return entries;
}

}  // namespace halvorn
