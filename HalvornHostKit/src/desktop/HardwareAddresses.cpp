#include "HalvornHostKit/desktop/HardwareAddresses.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "HalvornStream/net/RouteTable.h"

namespace halvorn {

namespace {

constexpr std::size_t macLength = 6;
// ARPHRD_LOOPBACK in the interface's "type" file.
constexpr int loopbackType = 772;

std::optional<std::string> readLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool isVirtual(const std::filesystem::path& entry) {
  std::error_code error;
  const auto target = std::filesystem::canonical(entry, error);
  if (error) return false;
  return target.string().find("/devices/virtual/") != std::string::npos;
}

// The driver's answer; none when it cannot give one (no such ioctl, no such interface).
std::optional<bool> wakeOnLanOptions(const std::string& interface) {
  if (interface.size() >= IFNAMSIZ) return std::nullopt;
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::nullopt;
  ethtool_wolinfo wol{};
  wol.cmd = ETHTOOL_GWOL;
  ifreq request{};
  std::memcpy(request.ifr_name, interface.c_str(), interface.size());
  request.ifr_data = reinterpret_cast<char*>(&wol);
  const int result = ::ioctl(sock, SIOCETHTOOL, &request);
  ::close(sock);
  if (result != 0) return std::nullopt;
  return wol.wolopts != 0;
}

}  // namespace

std::optional<Bytes> parseMACAddress(std::string_view text) {
  Bytes bytes;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(':', start), text.size());
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (piece.front() == '+') piece.remove_prefix(1);
    unsigned value = 0;
    const auto [rest, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
    if (piece.empty() || error != std::errc() || rest != piece.data() + piece.size() || value > 0xFF)
      continue;
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  if (bytes.size() != macLength ||
      std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }))
    return std::nullopt;
  return bytes;
}

std::vector<std::string> wakeInterfaces(const HardwareAddressOptions& options) {
  const auto classNet = options.sysRoot / "class" / "net";
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(classNet, error)) {
    const std::string name = entry.path().filename().string();
    const auto type = readLine(entry.path() / "type");
    if (name == "lo" || (type && *type == std::to_string(loopbackType))) continue;
    if (!options.keepVirtual && isVirtual(entry.path())) continue;
    const auto address = readLine(entry.path() / "address");
    if (!address || !parseMACAddress(*address)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  if (options.defaultInterface) {
    auto first = std::find(names.begin(), names.end(), *options.defaultInterface);
    if (first != names.end()) std::rotate(names.begin(), first, first + 1);
  }
  return names;
}

std::vector<Bytes> hardwareAddresses(const HardwareAddressOptions& options, std::size_t limit) {
  std::vector<Bytes> out;
  for (const auto& name : wakeInterfaces(options)) {
    if (out.size() >= limit) break;
    const auto text = readLine(options.sysRoot / "class" / "net" / name / "address");
    auto address = text ? parseMACAddress(*text) : std::nullopt;
    if (address && std::find(out.begin(), out.end(), *address) == out.end())
      out.push_back(std::move(*address));
  }
  return out;
}

bool wakesForNetwork(const HardwareAddressOptions& options) {
  for (const auto& name : wakeInterfaces(options)) {
    if (auto driver = wakeOnLanOptions(name)) {
      if (*driver) return true;
      continue;
    }
    const auto wakeup = readLine(options.sysRoot / "class" / "net" / name / "device" / "power" / "wakeup");
    if (wakeup && *wakeup == "enabled") return true;
  }
  return false;
}

HardwareAddressOptions currentHardwareAddressOptions() {
  HardwareAddressOptions options;
  auto route = readDefaultIpv4Route();
  if (!route) route = readDefaultIpv6Route();
  if (route) options.defaultInterface = route->interface;
  return options;
}

}  // namespace halvorn
