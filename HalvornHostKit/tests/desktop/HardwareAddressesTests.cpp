// labels: netns
// Hardware addresses and wake-for-network from a sysfs-like fixture, and from virtual
// interfaces in a network namespace of the test's own.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "HalvornHostKit/desktop/HardwareAddresses.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

TEST(HardwareAddresses, ParsesSixBytesAndDropsWhatDoesNotRead) {
  struct Case {
    const char* text;
    std::optional<Bytes> expected;
  };
  const Bytes six = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const Case cases[] = {
      {"02:11:22:33:44:55", six},
      {"02:11:22:33:44:55:zz", six},
      {"02:11::22:33:44:55", six},
      {"0A:bB:cc:DD:ee:FF", Bytes{0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"00:00:00:00:00:00", std::nullopt},
      {"02:11:22:33:44", std::nullopt},
      {"02:11:22:33:44:55:66", std::nullopt},
      {"102:11:22:33:44:55", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseMACAddress(c.text), c.expected);
  }
}

// A /sys-like tree: class/net/<name> links into devices/, as the kernel lays it out.
class SysFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "halvorn-sys-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(root / "class" / "net");
  }
  void TearDown() override { fs::remove_all(root); }

  void add(const std::string& name, const std::string& address, bool isVirtual = false,
           std::optional<std::string> wakeup = std::nullopt, int type = 1) {
    const fs::path device = isVirtual ? root / "devices" / "virtual" / "net" / name
                                      : root / "devices" / "pci0000:00" / "0000:00:1f.6" / "net" / name;
    fs::create_directories(device);
    std::ofstream(device / "address") << address << "\n";
    std::ofstream(device / "type") << type << "\n";
    if (wakeup) {
      fs::create_directories(device / "device" / "power");
      std::ofstream(device / "device" / "power" / "wakeup") << *wakeup << "\n";
    }
    fs::create_directory_symlink(fs::relative(device, root / "class" / "net"), root / "class" / "net" / name);
  }
  HardwareAddressOptions options(std::optional<std::string> defaultInterface = std::nullopt) const {
    HardwareAddressOptions o;
    o.sysRoot = root;
    o.defaultInterface = std::move(defaultInterface);
    return o;
  }

  fs::path root;
};

TEST_F(SysFixture, TheDefaultRouteComesFirstAndLoopbackVirtualAndZeroAreLeftOut) {
  add("lo", "00:00:00:00:00:00", true, std::nullopt, 772);
  add("h18fixeth", "02:00:00:00:00:01");
  add("h18fixwl", "02:00:00:00:00:02");
  add("h18fixbr", "02:00:00:00:00:03", true);
  add("h18fixzero", "00:00:00:00:00:00");
  add("h18fixbad", "not an address");
  EXPECT_EQ(wakeInterfaces(options("h18fixwl")), (std::vector<std::string>{"h18fixwl", "h18fixeth"}));
  EXPECT_EQ(hardwareAddresses(options("h18fixwl")),
            (std::vector<Bytes>{{2, 0, 0, 0, 0, 2}, {2, 0, 0, 0, 0, 1}}));
  // Without a default route (or one through a left-out interface) the order is by name.
  EXPECT_EQ(wakeInterfaces(options("h18fixbr")), (std::vector<std::string>{"h18fixeth", "h18fixwl"}));
  EXPECT_EQ(hardwareAddresses(options(), 1), (std::vector<Bytes>{{2, 0, 0, 0, 0, 1}}));
}

TEST_F(SysFixture, TheSameAddressTwiceIsReportedOnce) {
  add("h18fixa", "02:00:00:00:00:07");
  add("h18fixb", "02:00:00:00:00:07");
  EXPECT_EQ(hardwareAddresses(options()).size(), 1u);
}

TEST_F(SysFixture, WakeForNetworkFallsBackToTheDevicesWakeupFile) {
  add("h18fixeth", "02:00:00:00:00:01", false, "disabled");
  EXPECT_FALSE(wakesForNetwork(options()));
  add("h18fixwl", "02:00:00:00:00:02", false, "enabled");
  EXPECT_TRUE(wakesForNetwork(options()));
  // A virtual interface never counts, whatever its file says.
  fs::remove_all(root);
  SetUp();
  add("h18fixbr", "02:00:00:00:00:03", true, "enabled");
  EXPECT_FALSE(wakesForNetwork(options()));
}

TEST_F(SysFixture, AMissingTreeGivesNothing) {
  auto o = options();
  o.sysRoot = root / "absent";
  EXPECT_TRUE(hardwareAddresses(o).empty());
  EXPECT_FALSE(wakesForNetwork(o));
}

// Runs `body` in a child with a network namespace and a sysfs of its own; its output line
// comes back. Needs root.
std::optional<std::string> inOwnNamespace(const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(3);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(4);
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) ::_exit(5);
    const std::string out = body();
    if (::write(ends[1], out.data(), out.size()) < 0) ::_exit(6);
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string out;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST(HardwareAddressesNamespace, NamespaceInterfacesWithTheDefaultRouteOneFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string tag = "h18" + std::to_string(::getpid() % 100000);
  const auto result = inOwnNamespace([&] {
    const std::string a = tag + "a";
    const std::string b = tag + "b";
    // A veth pair: the two ends stand in for two network cards (not every kernel has dummies).
    const std::string setup = "ip link add " + a + " address 02:00:00:00:aa:01 type veth peer name " + b +
                              " address 02:00:00:00:bb:02 && ip link set " + a + " up && ip link set " + b +
                              " up && ip addr add 10.9.0.2/24 dev " + b +
                              " && ip route add default via 10.9.0.1 dev " + b + " && ip link set lo up";
    if (std::system(setup.c_str()) != 0) return std::string("setup failed");
    auto options = currentHardwareAddressOptions();
    options.keepVirtual = true;  // a namespace has nothing but virtual interfaces
    std::string out = options.defaultInterface.value_or("-") + ";";
    for (const auto& name : wakeInterfaces(options)) out += name + ",";
    out += ";";
    for (const auto& address : hardwareAddresses(options)) out += std::to_string(address[4]) + ",";
    out += wakesForNetwork(options) ? ";wakes" : ";sleeps";
    // As the host reads them: they are virtual, so nothing.
    out += ";" + std::to_string(hardwareAddresses(currentHardwareAddressOptions()).size());
    return out;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, tag + "b;" + tag + "b," + tag + "a,;187,170,;sleeps;0");
}

}  // namespace
}  // namespace halvorn
