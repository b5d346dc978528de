#include "HalvornStream/wire/HostInfo.h"

#include <algorithm>

namespace halvorn {

namespace {
constexpr std::size_t addressSize = std::tuple_size_v<HostInfo::MacAddress>;
}

std::vector<HostInfo::MacAddress> HostInfo::wholeAddresses(const std::vector<Bytes>& addresses) {
  std::vector<MacAddress> out;
  for (const auto& address : addresses) {
    if (address.size() != addressSize) continue;
    MacAddress mac{};
    std::copy(address.begin(), address.end(), mac.begin());
    out.push_back(mac);
  }
  return out;
}

void writeHostInfo(ByteWriter& writer, const HostInfo& info) {
  const std::size_t written = std::min(info.macAddresses.size(), HostInfo::maxWrittenAddresses);
  writer.u8(static_cast<std::uint8_t>(written * addressSize));
  for (std::size_t i = 0; i < written; ++i) {
    writer.bytes(ByteView(info.macAddresses[i].data(), addressSize));
  }
  std::uint8_t flags = 0;
  if (info.wakesForNetwork) flags |= HostInfo::wakesForNetworkFlag;
  if (info.privacy) flags |= HostInfo::privacyFlag;
  if (info.pastes) flags |= HostInfo::pastesFlag;
  writer.u8(flags);
}

std::optional<HostInfo> readHostInfo(ByteReader& reader) {
  auto count = reader.u8();
  if (!count) return std::nullopt;
  auto addressBytes = reader.view(*count);
  if (!addressBytes) return std::nullopt;
  auto flags = reader.u8();
  if (!flags) return std::nullopt;
  HostInfo info;
  for (std::size_t at = 0; at + addressSize <= addressBytes->size(); at += addressSize) {
    HostInfo::MacAddress mac{};
    std::copy_n(addressBytes->begin() + static_cast<std::ptrdiff_t>(at), addressSize, mac.begin());
    info.macAddresses.push_back(mac);
  }
  info.wakesForNetwork = (*flags & HostInfo::wakesForNetworkFlag) != 0;
  info.privacy = (*flags & HostInfo::privacyFlag) != 0;
  info.pastes = (*flags & HostInfo::pastesFlag) != 0;
  return info;
}

}  // namespace halvorn
