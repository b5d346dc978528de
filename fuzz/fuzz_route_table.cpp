// Routing tables as /proc prints them, and address texts: any text parses without harm, and
// what comes out keeps the promised shape.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "HalvornStream/net/LocalAddresses.h"
#include "HalvornStream/net/RouteTable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto v4 = parseIpv4Routes(text);
  for (const auto& route : v4) {
    if (!route.destination.isV4() || !route.gateway.isV4() || !route.mask.isV4()) std::abort();
  }
  if (auto route = defaultIpv4Route(v4); route && route->gateway.isUnspecified()) std::abort();

  const auto v6 = parseIpv6Routes(text);
  for (const auto& route : v6) {
    if (route.prefixLength > 128 || route.interface.empty()) std::abort();
  }
  if (auto route = defaultIpv6Route(v6); route && route->gateway.isUnspecified()) std::abort();

  // The first line as the remote address, the second as the local one, over a fixed list.
  const auto cut = text.find('\n');
  const auto remote = text.substr(0, cut);
  const std::optional<std::string> local =
      cut == std::string_view::npos ? std::nullopt : std::optional<std::string>(text.substr(cut + 1));
  if (auto address = IpAddress::parse(remote)) {
    if (IpAddress::parse(address->toString()) != address) std::abort();
  }
  const InterfaceReader interfaces = [] {
    return std::optional<InterfaceList>(
        InterfaceList{{"eth0", 1, IpAddress::parse("192.168.1.5"), IpAddress::parse("255.255.255.0")},
                      {"eth0", 1, IpAddress::parse("fd00::5"), IpAddress::parse("ffff:ffff:ffff:ffff::")}});
  };
  if (!local && LocalAddresses::isNearbyFlow(remote, local, interfaces)) std::abort();
  (void)LocalAddresses::isPublic(remote);
  return 0;
}
