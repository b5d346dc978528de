#include "HalvornStream/net/UdpEndpoint.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>
#include <functional>

namespace halvorn {

namespace {

constexpr std::array<std::uint8_t, 12> v4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

UdpEndpoint::Address mapV4(const in_addr& v4) {
  UdpEndpoint::Address address{};
  std::memcpy(address.data(), v4MappedPrefix.data(), v4MappedPrefix.size());
  std::memcpy(address.data() + 12, &v4.s_addr, 4);
  return address;
}

}  // namespace

std::optional<UdpEndpoint> UdpEndpoint::parse(std::string_view host, std::uint16_t port) {
  std::string text(host);
  std::string scope;
  const auto percent = text.find('%');
  if (percent != std::string::npos) {
    scope = text.substr(percent + 1);
    text.resize(percent);
    if (scope.empty()) return std::nullopt;
  }
  UdpEndpoint endpoint;
  endpoint.port_ = port;
  in_addr v4{};
  in6_addr v6{};
  if (scope.empty() && inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    endpoint.address_ = mapV4(v4);
    return endpoint;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(endpoint.address_.data(), v6.s6_addr, 16);
  if (!scope.empty()) {
    if (!endpoint.isLinkLocal()) return std::nullopt;
    std::uint32_t index = if_nametoindex(scope.c_str());
    if (index == 0) {
      char* end = nullptr;
      const unsigned long number = std::strtoul(scope.c_str(), &end, 10);
      if (end == scope.c_str() || *end != '\0' || number == 0 || number > UINT32_MAX) return std::nullopt;
      index = static_cast<std::uint32_t>(number);
    }
    endpoint.scopeId_ = index;
  }
  return endpoint;
}

std::optional<UdpEndpoint> UdpEndpoint::fromSockaddr(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  UdpEndpoint endpoint;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    endpoint.address_ = mapV4(v4.sin_addr);
    endpoint.port_ = ntohs(v4.sin_port);
    return endpoint;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    std::memcpy(endpoint.address_.data(), v6.sin6_addr.s6_addr, 16);
    endpoint.port_ = ntohs(v6.sin6_port);
    if (endpoint.isLinkLocal()) endpoint.scopeId_ = v6.sin6_scope_id;
    return endpoint;
  }
  return std::nullopt;
}

UdpEndpoint UdpEndpoint::loopbackV4(std::uint16_t port) { return *parse("127.0.0.1", port); }
UdpEndpoint UdpEndpoint::loopbackV6(std::uint16_t port) { return *parse("::1", port); }

bool UdpEndpoint::isV4() const {
  return std::memcmp(address_.data(), v4MappedPrefix.data(), v4MappedPrefix.size()) == 0;
}

bool UdpEndpoint::isLinkLocal() const {
  if (isV4()) return address_[12] == 169 && address_[13] == 254;
  return address_[0] == 0xfe && (address_[1] & 0xc0) == 0x80;
}

bool UdpEndpoint::isMulticast() const {
  if (isV4()) return (address_[12] & 0xf0) == 0xe0 || address_[12] == 255;
  return address_[0] == 0xff;
}

bool UdpEndpoint::isUnspecified() const {
  if (isV4()) return address_[12] == 0 && address_[13] == 0 && address_[14] == 0 && address_[15] == 0;
  return address_ == Address{};
}

UdpEndpoint UdpEndpoint::withPort(std::uint16_t port) const {
  UdpEndpoint copy = *this;
  copy.port_ = port;
  return copy;
}

std::string UdpEndpoint::host() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (isV4()) {
    in_addr v4{};
    std::memcpy(&v4.s_addr, address_.data() + 12, 4);
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  in6_addr v6{};
  std::memcpy(v6.s6_addr, address_.data(), 16);
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  std::string result = text;
  if (scopeId_ != 0) {
    char name[IF_NAMESIZE] = {};
    result += '%';
    result += if_indextoname(scopeId_, name) != nullptr ? std::string(name) : std::to_string(scopeId_);
  }
  return result;
}

std::string UdpEndpoint::description() const {
  const std::string portText = std::to_string(port_);
  return isV4() ? host() + ":" + portText : "[" + host() + "]:" + portText;
}

sockaddr_in6 UdpEndpoint::toSockaddrV6() const {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port_);
  std::memcpy(v6.sin6_addr.s6_addr, address_.data(), 16);
  v6.sin6_scope_id = scopeId_;
  return v6;
}

socklen_t UdpEndpoint::toSockaddr(int family, sockaddr_storage& storage) const {
  storage = {};
  if (family == AF_INET6) {
    const sockaddr_in6 v6 = toSockaddrV6();
    std::memcpy(&storage, &v6, sizeof v6);
    return sizeof v6;
  }
  if (family != AF_INET || !isV4()) return 0;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port_);
  std::memcpy(&v4.sin_addr.s_addr, address_.data() + 12, 4);
  std::memcpy(&storage, &v4, sizeof v4);
  return sizeof v4;
}

std::size_t UdpEndpointHash::operator()(const UdpEndpoint& endpoint) const {
  std::size_t hash = std::hash<std::uint32_t>{}(endpoint.scopeId()) ^ (std::size_t{endpoint.port()} << 1);
  for (const std::uint8_t byte : endpoint.address()) hash = hash * 131 + byte;
  return hash;
}

}  // namespace halvorn
