#pragma once
// What the host tells the client about itself: hardware addresses for waking it over the
// network and three switches.
//
// Wire form: a count byte giving the number of address bytes that follow, the addresses
// (at most `maxWrittenAddresses` are written), then a flags byte.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "HalvornStream/base/ByteReader.h"
#include "HalvornStream/base/ByteWriter.h"

namespace halvorn {

struct HostInfo {
  using MacAddress = std::array<std::uint8_t, 6>;

  static constexpr std::size_t maxWrittenAddresses = 4;
  static constexpr std::uint8_t wakesForNetworkFlag = 0x01;
  static constexpr std::uint8_t privacyFlag = 0x02;
  static constexpr std::uint8_t pastesFlag = 0x04;

  std::vector<MacAddress> macAddresses;
  bool wakesForNetwork = false;  // the machine wakes for network access
  bool privacy = false;          // the privacy curtain is up
  bool pastes = false;           // the host accepts paste events

  // Keeps, in order, only the entries that are exactly 6 bytes long.
  static std::vector<MacAddress> wholeAddresses(const std::vector<Bytes>& addresses);

  bool operator==(const HostInfo&) const = default;
};

void writeHostInfo(ByteWriter& writer, const HostInfo& info);
// Every whole 6-byte address is kept (no limit on reading); a short last piece is dropped.
std::optional<HostInfo> readHostInfo(ByteReader& reader);

}  // namespace halvorn
