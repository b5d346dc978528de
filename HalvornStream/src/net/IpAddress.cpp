#include "HalvornStream/net/IpAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace halvorn {
namespace {

constexpr std::size_t mappedPrefixZeros = 10;
// inet_pton wants a NUL-terminated text; anything longer than this is no address.
constexpr std::size_t maxAddressText = INET6_ADDRSTRLEN + 8;

bool isMapped(const std::array<std::uint8_t, IpAddress::v6Size>& b) {
  return std::all_of(b.begin(), b.begin() + mappedPrefixZeros, [](std::uint8_t x) { return x == 0; }) &&
         b[10] == 0xFF && b[11] == 0xFF;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.size() > maxAddressText || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  std::array<std::uint8_t, v4Size> four{};
  if (::inet_pton(AF_INET, terminated.c_str(), four.data()) == 1) return v4(four);
  std::array<std::uint8_t, v6Size> sixteen{};
  if (::inet_pton(AF_INET6, terminated.c_str(), sixteen.data()) == 1) return v6(sixteen);
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::fromBytes(ByteView bytes) {
  if (bytes.size() == v4Size) {
    std::array<std::uint8_t, v4Size> four{};
    std::copy(bytes.begin(), bytes.end(), four.begin());
    return v4(four);
  }
  if (bytes.size() == v6Size) {
    std::array<std::uint8_t, v6Size> sixteen{};
    std::copy(bytes.begin(), bytes.end(), sixteen.begin());
    return v6(sixteen);
  }
  return std::nullopt;
}

IpAddress IpAddress::v4(const std::array<std::uint8_t, v4Size>& bytes) {
  IpAddress address;
  std::copy(bytes.begin(), bytes.end(), address.bytes_.begin());
  address.size_ = v4Size;
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, v6Size>& bytes) {
  if (isMapped(bytes)) return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  IpAddress address;
  address.bytes_ = bytes;
  address.size_ = v6Size;
  return address;
}

bool IpAddress::isUnspecified() const {
  return std::all_of(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_),
                     [](std::uint8_t x) { return x == 0; });
}

std::string IpAddress::toString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(isV4() ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text)) return {};
  return text;
}

}  // namespace halvorn
