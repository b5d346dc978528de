#include "HalvornStream/net/RouteTable.h"

#include <net/route.h>

#include <charconv>
#include <cstring>

#include "HalvornStream/base/AtomicFile.h"

namespace halvorn {
namespace {

constexpr std::size_t ipv4RouteFields = 8;   // Iface Destination Gateway Flags RefCnt Use Metric Mask
constexpr std::size_t ipv6RouteFields = 10;  // dst dst_len src src_len next_hop metric refcnt use flags dev
constexpr std::size_t hexWordDigits = 8;
constexpr std::size_t hexAddressDigits = 32;
constexpr unsigned maxIpv6PrefixLength = 128;
constexpr const char* ipv4RoutePath = "/proc/net/route";
constexpr const char* ipv6RoutePath = "/proc/net/ipv6_route";

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

template <typename Row>
void forEachLine(std::string_view text, Row row) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    row(split(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint32_t> hexNumber(std::string_view field, std::size_t maxDigits) {
  if (field.empty() || field.size() > maxDigits) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, 16);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> decimalNumber(std::string_view field) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, 10);
  if (field.empty() || error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// The IPv4 table prints each address as the 32-bit word it is in memory, in host byte order.
std::optional<IpAddress> ipv4Word(std::string_view field) {
  const auto word = hexNumber(field, hexWordDigits);
  if (!word) return std::nullopt;
  std::array<std::uint8_t, IpAddress::v4Size> bytes{};
  std::memcpy(bytes.data(), &*word, bytes.size());
  return IpAddress::v4(bytes);
}

// The IPv6 table prints the 16 bytes in order, two hexadecimal digits each.
std::optional<IpAddress> ipv6Hex(std::string_view field) {
  if (field.size() != hexAddressDigits) return std::nullopt;
  std::array<std::uint8_t, IpAddress::v6Size> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = hexNumber(field.substr(2 * i, 2), 2);
    if (!byte) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(*byte);
  }
  return IpAddress::v6(bytes);
}

bool usableDefault(std::uint32_t flags, const IpAddress& gateway) {
  return (flags & RTF_UP) && (flags & RTF_GATEWAY) && !(flags & RTF_REJECT) && !gateway.isUnspecified();
}

std::optional<std::string> readText(const char* path) {
  const auto contents = files::readFile(path);
  if (contents.status != files::ReadStatus::present) return std::nullopt;
  return toString(contents.bytes);
}

}  // namespace

std::vector<Ipv4Route> parseIpv4Routes(std::string_view text) {
  std::vector<Ipv4Route> routes;
  forEachLine(text, [&](const std::vector<std::string_view>& f) {
    if (f.size() < ipv4RouteFields) return;
    const auto destination = ipv4Word(f[1]);
    const auto gateway = ipv4Word(f[2]);
    const auto flags = hexNumber(f[3], hexWordDigits);
    const auto metric = decimalNumber(f[6]);
    const auto mask = ipv4Word(f[7]);
    if (!destination || !gateway || !flags || !metric || !mask) return;  // also the header row
    routes.push_back({std::string(f[0]), *destination, *gateway, *mask, *flags, *metric});
  });
  return routes;
}

std::vector<Ipv6Route> parseIpv6Routes(std::string_view text) {
  std::vector<Ipv6Route> routes;
  forEachLine(text, [&](const std::vector<std::string_view>& f) {
    if (f.size() < ipv6RouteFields) return;
    const auto destination = ipv6Hex(f[0]);
    const auto prefix = hexNumber(f[1], 2);
    const auto nextHop = ipv6Hex(f[4]);
    const auto metric = hexNumber(f[5], hexWordDigits);
    const auto flags = hexNumber(f[8], hexWordDigits);
    if (!destination || !prefix || *prefix > maxIpv6PrefixLength || !nextHop || !metric || !flags) return;
    routes.push_back({std::string(f[9]), *destination, *prefix, *nextHop, *flags, *metric});
  });
  return routes;
}

std::optional<DefaultRoute> defaultIpv4Route(const std::vector<Ipv4Route>& routes) {
  for (const auto& route : routes) {
    if (route.destination.isUnspecified() && route.mask.isUnspecified() &&
        usableDefault(route.flags, route.gateway)) {
      return DefaultRoute{route.interface, route.gateway};
    }
  }
  return std::nullopt;
}

std::optional<DefaultRoute> defaultIpv6Route(const std::vector<Ipv6Route>& routes) {
  for (const auto& route : routes) {
    if (route.prefixLength == 0 && route.destination.isUnspecified() &&
        usableDefault(route.flags, route.nextHop)) {
      return DefaultRoute{route.interface, route.nextHop};
    }
  }
  return std::nullopt;
}

std::optional<DefaultRoute> readDefaultIpv4Route() {
  const auto text = readText(ipv4RoutePath);
  if (!text) return std::nullopt;
  return defaultIpv4Route(parseIpv4Routes(*text));
}

std::optional<DefaultRoute> readDefaultIpv6Route() {
  const auto text = readText(ipv6RoutePath);
  if (!text) return std::nullopt;
  return defaultIpv6Route(parseIpv6Routes(*text));
}

}  // namespace halvorn
