#pragma once
// One UDP endpoint: an IP address and a port. IPv4 addresses are held as IPv4-mapped IPv6
// addresses, so an endpoint compares equal however the dual-stack socket reported it, and
// they print as plain IPv4.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorn {

class UdpEndpoint {
 public:
  using Address = std::array<std::uint8_t, 16>;

  // [::]:0
  UdpEndpoint() = default;

  // A numeric IPv4 or IPv6 address ("192.0.2.1", "::1", "fe80::1%eth0"); none otherwise.
  static std::optional<UdpEndpoint> parse(std::string_view host, std::uint16_t port);
  // An AF_INET or AF_INET6 socket address; none for any other family or a short length.
  static std::optional<UdpEndpoint> fromSockaddr(const sockaddr* address, socklen_t length);
  static UdpEndpoint loopbackV4(std::uint16_t port);
  static UdpEndpoint loopbackV6(std::uint16_t port);

  // True for IPv4 and IPv4-mapped addresses.
  bool isV4() const;
  bool isLinkLocal() const;
  bool isMulticast() const;
  bool isUnspecified() const;

  const Address& address() const { return address_; }
  // The interface index of a link-local IPv6 address; 0 otherwise.
  std::uint32_t scopeId() const { return scopeId_; }
  std::uint16_t port() const { return port_; }
  UdpEndpoint withPort(std::uint16_t port) const;

  // Printable address: "192.0.2.1", "2001:db8::1", "fe80::1%eth0".
  std::string host() const;
  // "192.0.2.1:5960", "[2001:db8::1]:5960".
  std::string description() const;

  // As an IPv6 socket address (IPv4 becomes IPv4-mapped), for dual-stack sockets.
  sockaddr_in6 toSockaddrV6() const;
  // As the socket address of the given family; 0 when an IPv6 address has no AF_INET form.
  socklen_t toSockaddr(int family, sockaddr_storage& storage) const;

  friend auto operator<=>(const UdpEndpoint&, const UdpEndpoint&) = default;
  friend bool operator==(const UdpEndpoint&, const UdpEndpoint&) = default;

 private:
  Address address_{};
  std::uint32_t scopeId_ = 0;
  std::uint16_t port_ = 0;
};

struct UdpEndpointHash {
  std::size_t operator()(const UdpEndpoint& endpoint) const;
};

}  // namespace halvorn
