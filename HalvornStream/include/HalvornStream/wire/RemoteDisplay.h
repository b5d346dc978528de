#pragma once
// One display the client may select, as `displays` lists it. Its identity in lists is `id`.
//
// Wire form: id (4), width (2), height (2), name length (1), name (UTF-8, at most
// `maxNameBytes`; the cut may fall inside a character).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "HalvornStream/base/ByteReader.h"
#include "HalvornStream/base/ByteWriter.h"

namespace halvorn {

struct RemoteDisplay {
  // Selection ids of the client's two kinds of virtual display.
  static constexpr std::uint32_t virtualExtended = 0xFFFFFF01;
  static constexpr std::uint32_t virtualMirrored = 0xFFFFFF02;
  static constexpr std::size_t maxNameBytes = 48;

  std::uint32_t id = 0;
  std::string name;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  bool isVirtual() const { return id == virtualExtended || id == virtualMirrored; }
  bool operator==(const RemoteDisplay&) const = default;
};

void writeRemoteDisplay(ByteWriter& writer, const RemoteDisplay& display);
// The full name must be present; invalid UTF-8 becomes U+FFFD.
std::optional<RemoteDisplay> readRemoteDisplay(ByteReader& reader);

}  // namespace halvorn

template <>
struct std::hash<halvorn::RemoteDisplay> {
  std::size_t operator()(const halvorn::RemoteDisplay& d) const noexcept {
    std::size_t h = std::hash<std::string>{}(d.name);
    const std::uint64_t fixed = (std::uint64_t{d.id} << 32) | (std::uint64_t{d.width} << 16) | d.height;
    return h ^ (std::hash<std::uint64_t>{}(fixed) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
  }
};
