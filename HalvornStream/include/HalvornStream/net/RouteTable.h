#pragma once
// The kernel's routing tables as /proc/net/route and /proc/net/ipv6_route print them. The
// parsers take the text, so that any table can be checked; malformed rows are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HalvornStream/net/IpAddress.h"

namespace halvorn {

struct Ipv4Route {
  std::string interface;
  IpAddress destination = IpAddress::v4({});
  IpAddress gateway = IpAddress::v4({});
  IpAddress mask = IpAddress::v4({});
  std::uint32_t flags = 0;  // RTF_UP, RTF_GATEWAY, ...
  std::uint32_t metric = 0;
};

struct Ipv6Route {
  std::string interface;
  IpAddress destination = IpAddress::v6({});
  unsigned prefixLength = 0;
  IpAddress nextHop = IpAddress::v6({});
  std::uint32_t flags = 0;
  std::uint32_t metric = 0;
};

struct DefaultRoute {
  std::string interface;
  IpAddress gateway;
};

std::vector<Ipv4Route> parseIpv4Routes(std::string_view procNetRoute);
std::vector<Ipv6Route> parseIpv6Routes(std::string_view procNetIpv6Route);

// The first usable route to everywhere (destination 0/0, up, through a gateway that is set, not
// a reject route), in table order.
std::optional<DefaultRoute> defaultIpv4Route(const std::vector<Ipv4Route>& routes);
std::optional<DefaultRoute> defaultIpv6Route(const std::vector<Ipv6Route>& routes);

// The same over the live tables; nothing when the table cannot be read.
std::optional<DefaultRoute> readDefaultIpv4Route();
std::optional<DefaultRoute> readDefaultIpv6Route();

}  // namespace halvorn
