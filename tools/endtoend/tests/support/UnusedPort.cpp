/*
 * Finds a UDP port by binding a temporary socket to port 0, which makes the system pick one, then
 * reading the number back and closing the socket.
 */
#include "support/UnusedPort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvorn::testing {

std::uint16_t unusedPort() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin6_port);
}

}  // namespace halvorn::testing
