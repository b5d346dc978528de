#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <fstream>

#include "HalvornStream/net/RouteTable.h"

namespace halvorn {
namespace {

IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

// The IPv4 table prints each address as its in-memory 32-bit word, so fixtures follow the
// machine's byte order.
std::string word(std::string_view address) {
  const auto a = ip(address);
  char text[9];
  if constexpr (std::endian::native == std::endian::little) {
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", a[3], a[2], a[1], a[0]);
  } else {
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", a[0], a[1], a[2], a[3]);
  }
  return text;
}

std::string row(std::string_view iface, std::string_view destination, std::string_view gateway,
                std::string_view flags, int metric, std::string_view mask) {
  return std::string(iface) + "\t" + word(destination) + "\t" + word(gateway) + "\t" + std::string(flags) +
         "\t0\t0\t" + std::to_string(metric) + "\t" + word(mask) + "\t0\t0\t0\n";
}

const std::string header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT              \n";

TEST(RouteTable, ReadsIpv4RowsAndFindsTheFirstUsableDefault) {
  const std::string table = header + row("wg0", "0.0.0.0", "0.0.0.0", "0001", 0, "0.0.0.0") +  // no gateway
                            row("tun0", "0.0.0.0", "10.8.0.1", "0003", 0, "128.0.0.0") +  // half the space
                            row("eth9", "0.0.0.0", "10.0.0.1", "0202", 0, "0.0.0.0") +    // reject, down
                            row("eth0", "192.168.1.0", "0.0.0.0", "0001", 100, "255.255.255.0") +
                            row("eth0", "0.0.0.0", "192.168.1.1", "0003", 100, "0.0.0.0") +
                            row("wlan0", "0.0.0.0", "192.168.7.1", "0003", 600, "0.0.0.0");
  const auto routes = parseIpv4Routes(table);
  ASSERT_EQ(routes.size(), 6u);
  EXPECT_EQ(routes[3].interface, "eth0");
  EXPECT_EQ(routes[3].destination, ip("192.168.1.0"));
  EXPECT_EQ(routes[3].mask, ip("255.255.255.0"));
  EXPECT_EQ(routes[3].metric, 100u);
  EXPECT_EQ(routes[3].flags, 1u);
  const auto route = defaultIpv4Route(routes);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->interface, "eth0");
  EXPECT_EQ(route->gateway, ip("192.168.1.1"));
  EXPECT_FALSE(defaultIpv4Route(
      parseIpv4Routes(header + row("eth0", "192.168.1.0", "0.0.0.0", "0001", 0, "255.255.255.0"))));
}

TEST(RouteTable, SkipsMalformedIpv4Rows) {
  const std::string good = row("eth0", "0.0.0.0", "192.168.1.1", "0003", 0, "0.0.0.0");
  for (const auto& bad : std::vector<std::string>{
           std::string("eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\n"),             // too few fields
           std::string("eth0\t00000000\t0101A8CG\t0003\t0\t0\t0\t00000000\n"),   // not hex
           std::string("eth0\t00000000\t10101A8C0\t0003\t0\t0\t0\t00000000\n"),  // nine digits
           std::string("eth0\t00000000\t0101A8C0\t0003\t0\t0\t-1\t00000000\n"),  // negative metric
           std::string("eth0\t00000000\t+101A8C0\t0003\t0\t0\t0\t00000000\n"),
           std::string("\n\n   \t\n"),
       }) {
    EXPECT_EQ(parseIpv4Routes(bad + good).size(), 1u) << bad;
  }
  // No final newline, Windows line ends.
  EXPECT_EQ(parseIpv4Routes(good.substr(0, good.size() - 1)).size(), 1u);
  EXPECT_EQ(parseIpv4Routes("eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\r\n").size(), 1u);
}

// As a machine with a router advertisement prints it, with the kernel's loopback and reject rows.
constexpr std::string_view ipv6Table =
    "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe80000000000000021122fffe334455 00000400 00000002 00000000 00450003     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fd000000000000000000000000000001 00000400 00000002 00000000 00000003    wlan0\n"
    "00000000000000000000000000000001 80 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000000 00000011 00000000 80200001       lo\n";

TEST(RouteTable, ReadsIpv6RowsAndFindsTheFirstUsableDefault) {
  const auto routes = parseIpv6Routes(ipv6Table);
  ASSERT_EQ(routes.size(), 5u);
  EXPECT_EQ(routes[0].destination, ip("fd00::"));
  EXPECT_EQ(routes[0].prefixLength, 64u);
  EXPECT_EQ(routes[0].metric, 256u);
  EXPECT_EQ(routes[4].prefixLength, 128u);
  const auto route = defaultIpv6Route(routes);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->interface, "eth0");
  EXPECT_EQ(route->gateway, ip("fe80::211:22ff:fe33:4455"));
}

TEST(RouteTable, SkipsMalformedIpv6Rows) {
  for (const char* bad : {
           "0000000000000000000000000000000 00 00000000000000000000000000000000 00 "
           "fd000000000000000000000000000001 00000400 00000002 00000000 00000003 eth0",  // 31 digits
           "00000000000000000000000000000000 81 00000000000000000000000000000000 00 "
           "fd000000000000000000000000000001 00000400 00000002 00000000 00000003 eth0",  // /129
           "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
           "fd0000000000000000000000000000zz 00000400 00000002 00000000 00000003 eth0",
           "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
           "fd000000000000000000000000000001 00000400 00000002 00000000 00000003",  // no device
       }) {
    EXPECT_TRUE(parseIpv6Routes(bad).empty()) << bad;
  }
}

TEST(RouteTable, LiveTablesParse) {
  // Whatever this machine's routes are, the live readers must agree with the parsers.
  EXPECT_EQ(readDefaultIpv4Route().has_value(), defaultIpv4Route(parseIpv4Routes([] {
                                                  std::ifstream in("/proc/net/route");
                                                  return std::string(std::istreambuf_iterator<char>(in), {});
                                                }()))
                                                    .has_value());
}

}  // namespace
}  // namespace halvorn
