#pragma once
// An IPv4 or IPv6 address as bytes. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is always held
// as the IPv4 address it maps, so the two forms compare equal.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

class IpAddress {
 public:
  static constexpr std::size_t v4Size = 4;
  static constexpr std::size_t v6Size = 16;

  // Numeric text: a zone suffix ("%eth0") is dropped and surrounding brackets are removed.
  static std::optional<IpAddress> parse(std::string_view text);
  // 4 or 16 bytes.
  static std::optional<IpAddress> fromBytes(ByteView bytes);
  static IpAddress v4(const std::array<std::uint8_t, v4Size>& bytes);
  static IpAddress v6(const std::array<std::uint8_t, v6Size>& bytes);

  bool isV4() const { return size_ == v4Size; }
  bool isV6() const { return size_ == v6Size; }
  ByteView bytes() const { return ByteView(bytes_.data(), size_); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::size_t size() const { return size_; }
  bool isUnspecified() const;

  // inet_ntop's numeric text, without brackets or zone.
  std::string toString() const;

  bool operator==(const IpAddress&) const = default;

 private:
  IpAddress() = default;
  std::array<std::uint8_t, v6Size> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace halvorn
