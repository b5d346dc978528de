#include "support/LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace halvorn::testing {

int connectLoopbackSocket(std::uint16_t hostPort, const char* source) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (socket < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
      ::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(socket);
    throw std::runtime_error("bind " + std::string(source) + ": " + std::strerror(errno));
  }
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_port = htons(hostPort);
  host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0) {
    ::close(socket);
    throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
  }
  return socket;
}

LoopbackPeer::LoopbackPeer(std::uint16_t hostPort, const char* source)
    : socket_(connectLoopbackSocket(hostPort, source)) {}

LoopbackPeer::~LoopbackPeer() {
  if (socket_ >= 0) ::close(socket_);
}

void LoopbackPeer::send(ByteView datagram) { (void)::send(socket_, datagram.data(), datagram.size(), 0); }

std::optional<Bytes> LoopbackPeer::receive(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so retries after a signal or a refused port use up the remaining
  // time instead of starting it anew.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Clamped at zero because a negative timeout would make poll() wait forever.
    const auto left = std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    pollfd descriptor{socket_, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    // Larger than any UDP payload, so no datagram is cut short; an empty one comes back as empty
    // Bytes, not as nullopt.
    Bytes buffer(65536);
    const ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      // An ICMP report from before the host listened; keep waiting.
      if (errno == ECONNREFUSED || errno == EINTR) continue;
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }
}

}  // namespace halvorn::testing
