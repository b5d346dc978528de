#include <gtest/gtest.h>
#include <net/if.h>

#include "HalvornStream/net/LocalAddresses.h"

namespace halvorn {
namespace {

IpAddress ip(std::string_view text) {
  auto parsed = IpAddress::parse(text);
  if (!parsed) throw std::invalid_argument(std::string(text));
  return *parsed;
}

InterfaceAddress entry(std::string name, unsigned flags, std::string_view address, std::string_view mask) {
  return {std::move(name), flags, ip(address), ip(mask)};
}

// A home network: Wi-Fi on 192.168.1.5/24, a VPN overlay on 100.64.0.2/10, IPv6 on a ULA /64.
InterfaceReader homeInterfaces() {
  return [] {
    return std::optional<InterfaceList>(InterfaceList{
        entry("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"),
        {"wlan0", IFF_UP, std::nullopt, std::nullopt},  // a link-layer entry: no address
        entry("wlan0", IFF_UP, "192.168.1.5", "255.255.255.0"),
        entry("wlan0", IFF_UP, "fd12:3456::5", "ffff:ffff:ffff:ffff::"),
        entry("tun0", IFF_UP, "100.64.0.2", "255.192.0.0"),
        entry("eth1", IFF_UP, "10.1.2.3", "255.255.0.0"),
    });
  };
}

struct AddressCase {
  const char* text;
  std::optional<std::string> bytesHex;
};

TEST(IpAddress, ReadsTextsAsTheLocalNetworkTestSeesThem) {
  for (const auto& c : std::vector<AddressCase>{
           {"192.168.1.20", "c0a80114"},
           {"::ffff:192.168.1.20", "c0a80114"},  // IPv4-mapped is IPv4 from here on
           {"[::ffff:c0a8:0114]", "c0a80114"},
           {"fe80::1%en0", "fe800000000000000000000000000001"},
           {"[2001:db8::1]", "20010db8000000000000000000000001"},
           {"[fe80::1%eth0]", std::nullopt},  // the zone cut leaves "[fe80::1", no closing bracket
           {"::1", "00000000000000000000000000000001"},
           {"::", "00000000000000000000000000000000"},
           {"1.2.3", std::nullopt},
           {"01.2.3.4", std::nullopt},
           {"", std::nullopt},
           {"[]", std::nullopt},
           {"example.com", std::nullopt},
           {"192.168.1.20:5960", std::nullopt},
       }) {
    const auto bytes = LocalAddresses::addressBytes(c.text);
    EXPECT_EQ(bytes ? std::optional<std::string>(hexString(*bytes)) : std::nullopt, c.bytesHex) << c.text;
  }
  EXPECT_EQ(ip("::ffff:10.0.0.1"), ip("10.0.0.1"));
  EXPECT_EQ(ip("::FFFF:10.0.0.1").toString(), "10.0.0.1");
  EXPECT_EQ(ip("2001:DB8:0:0::1").toString(), "2001:db8::1");
  EXPECT_FALSE(IpAddress::fromBytes(Bytes(5, 0)));
  EXPECT_EQ(IpAddress::fromBytes(*LocalAddresses::addressBytes("::ffff:1.2.3.4")), ip("1.2.3.4"));
}

struct FlowCase {
  const char* remote;
  std::optional<std::string> local;
  bool nearby;
};

TEST(LocalAddresses, LocalNetworkTest) {
  for (const auto& c : std::vector<FlowCase>{
           {"127.0.0.1", "127.0.0.1", true},
           {"::1", "::1", true},
           // Without our own address on the path nothing passes, loopback included.
           {"127.0.0.1", std::nullopt, false},
           {"192.168.1.20", std::nullopt, false},
           {"fe80::1%en0", std::nullopt, false},
           {"192.168.1.20", "not an address", false},
           {"not an address", "192.168.1.5", false},
           // Shared ranges are neighbours only of each other, without a subnet test.
           {"100.101.102.103", "100.64.0.2", true},
           {"100.101.102.103", "192.168.1.5", false},
           {"192.168.1.20", "100.64.0.2", false},
           {"fd7a:115c:a1e0::5", "fd7a:115c:a1e0::9", true},
           {"fd7a:115c:a1e0::5", "fd12:3456::5", false},
           {"100.101.102.103", "fd7a:115c:a1e0::9", true},
           // Link-local needs only a readable local address.
           {"fe80::1%en0", "192.168.1.5", true},
           {"169.254.3.4", "192.168.1.5", true},
           // Private ranges: the subnet of the interface holding the local address decides.
           {"192.168.1.20", "192.168.1.5", true},
           {"::ffff:192.168.1.20", "192.168.1.5", true},
           {"192.168.1.20", "::ffff:192.168.1.5", true},
           {"192.168.2.20", "192.168.1.5", false},
           {"192.168.1.20", "192.168.1.99", false},  // no interface holds it
           {"10.1.200.1", "10.1.2.3", true},
           {"10.2.0.1", "10.1.2.3", false},
           {"fd12:3456::77", "fd12:3456::5", true},
           {"fd12:3457::77", "fd12:3456::5", false},
           {"192.168.1.20", "fd12:3456::5", false},  // families differ
           // Public peers never pass.
           {"8.8.8.8", "192.168.1.5", false},
           {"8.8.8.8", "8.8.8.9", false},
           {"2001:db8::1", "fd12:3456::5", false},
       }) {
    EXPECT_EQ(LocalAddresses::isNearbyFlow(c.remote, c.local, homeInterfaces()), c.nearby)
        << c.remote << " via " << c.local.value_or("(none)");
  }
}

TEST(LocalAddresses, SubnetTestFailsClosedWithoutAnInterfaceList) {
  const InterfaceReader failing = [] { return std::optional<InterfaceList>(); };
  EXPECT_FALSE(LocalAddresses::isNearbyFlow("192.168.1.20", "192.168.1.5", failing));
  EXPECT_FALSE(LocalAddresses::sharesLocalSubnet(ip("192.168.1.20"), ip("192.168.1.5"), failing));
  // An entry without a netmask cannot decide; the first entry with address and mask does.
  const InterfaceReader maskless = [] {
    return std::optional<InterfaceList>(InterfaceList{{"a", IFF_UP, ip("192.168.1.5"), std::nullopt},
                                                      entry("b", IFF_UP, "192.168.1.5", "255.255.0.0"),
                                                      entry("c", IFF_UP, "192.168.1.5", "255.255.255.255")});
  };
  EXPECT_TRUE(LocalAddresses::sharesLocalSubnet(ip("192.168.9.9"), ip("192.168.1.5"), maskless));
}

struct PublicCase {
  const char* text;
  bool isPublic;
};

TEST(LocalAddresses, PublicAddresses) {
  for (const auto& c : std::vector<PublicCase>{
           {"198.19.255.255", false},
           {"198.18.0.1", false},
           {"198.20.0.1", true},
           {"100.127.0.1", false},
           {"100.128.0.1", true},
           {"100.63.255.255", true},
           {"[2001:db8::1]", true},
           {"fd7a:115c:a1e0::5", false},
           {"fd00::1", false},
           {"8.8.8.8", true},
           {"0.1.2.3", false},
           {"224.0.0.1", false},
           {"223.255.255.255", true},
           {"192.0.2.1", false},
           {"198.51.100.7", false},
           {"203.0.113.9", false},
           {"172.15.0.1", true},
           {"172.16.0.1", false},
           {"172.31.255.1", false},
           {"172.32.0.1", true},
           {"169.254.1.1", false},
           {"127.0.0.1", false},
           {"::1", false},
           {"fe80::1", false},
           {"4000::1", false},
           {"3fff::1", true},
           {"::ffff:8.8.8.8", true},
           {"garbage", false},
       }) {
    EXPECT_EQ(LocalAddresses::isPublic(c.text), c.isPublic) << c.text;
  }
}

TEST(LocalAddresses, NearbyClasses) {
  for (const char* near : {"127.0.0.1", "169.254.1.1", "10.0.0.1", "172.16.0.1", "192.168.0.1", "100.64.0.1",
                           "::1", "fe80::1", "febf::1", "fc00::1", "fd7a:115c:a1e0::1"}) {
    EXPECT_TRUE(LocalAddresses::isNearby(near)) << near;
  }
  for (const char* far : {"8.8.8.8", "fec0::1", "2001:db8::1", "100.128.0.1", "nonsense"}) {
    EXPECT_FALSE(LocalAddresses::isNearby(far)) << far;
  }
}

TEST(LocalAddresses, GlobalIPv6TakesUpNonLoopbackGlobalsOnceAndAtMostFour) {
  const InterfaceReader list = [] {
    return std::optional<InterfaceList>(InterfaceList{
        entry("lo", IFF_UP | IFF_LOOPBACK, "2001:db8::aa", "ffff::"),
        entry("eth0", 0, "2001:db8::bb", "ffff::"),  // down
        entry("eth0", IFF_UP, "fe80::1", "ffff::"),
        entry("eth0", IFF_UP, "fd00::1", "ffff::"),
        entry("eth0", IFF_UP, "192.168.1.5", "255.255.255.0"),
        entry("eth0", IFF_UP, "2001:db8::1", "ffff::"),
        entry("eth1", IFF_UP, "2001:db8::1", "ffff::"),
        entry("eth1", IFF_UP, "2a00::2", "ffff::"),
        entry("eth1", IFF_UP, "3fff::3", "ffff::"),
        entry("eth1", IFF_UP, "2001:db8::4", "ffff::"),
        entry("eth1", IFF_UP, "2001:db8::5", "ffff::"),
    });
  };
  EXPECT_EQ(LocalAddresses::globalIPv6(list),
            (std::vector<std::string>{"2001:db8::1", "2a00::2", "3fff::3", "2001:db8::4"}));
  EXPECT_TRUE(LocalAddresses::globalIPv6([] { return std::optional<InterfaceList>(); }).empty());
}

TEST(NetworkInterfaces, RealListHoldsLoopbackWithItsMask) {
  const auto list = readInterfaceAddresses();
  ASSERT_TRUE(list);
  bool found = false;
  for (const auto& item : *list) {
    if (item.address == ip("127.0.0.1")) {
      found = true;
      EXPECT_TRUE(item.flags & IFF_LOOPBACK);
      EXPECT_EQ(item.netmask, ip("255.0.0.0"));
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(LocalAddresses::isNearbyFlow("127.0.0.1", "127.0.0.1"));
  EXPECT_TRUE(LocalAddresses::sharesLocalSubnet(ip("127.9.9.9"), ip("127.0.0.1")));
}

}  // namespace
}  // namespace halvorn
