/*
 * Exchanges datagrams with a host on loopback and pairs each received one with the time the kernel
 * took it in. Because the stamp comes from the kernel, a test thread that reads late still sees
 * the true arrival time. The socket is owned from construction to destruction.
 */
#include "support/StampedSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/LoopbackPeer.h"

namespace halvorn::testing {

namespace {
constexpr int receiveBufferBytes = 8 << 20;
constexpr suseconds_t receiveTimeoutMicroseconds = 20'000;
constexpr std::size_t largestDatagram = 2048;
}  // namespace

StampedSocket::StampedSocket(std::uint16_t hostPort) : socket_(connectLoopbackSocket(hostPort)) {
  const int on = 1, buffer = receiveBufferBytes;
  setsockopt(socket_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // Asks for 8 MiB so bursts can wait while the test is busy; the kernel may grant less.
  setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  timeval timeout{0, receiveTimeoutMicroseconds};
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

StampedSocket::~StampedSocket() { ::close(socket_); }

void StampedSocket::send(ByteView datagram) { (void)::send(socket_, datagram.data(), datagram.size(), 0); }

std::optional<StampedSocket::Arrival> StampedSocket::receive() {
  Arrival arrival;
  // A datagram longer than 2048 bytes would be cut to that size.
  arrival.datagram.resize(largestDatagram);
  iovec io{arrival.datagram.data(), arrival.datagram.size()};
  alignas(cmsghdr) char control[256];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const auto length = ::recvmsg(socket_, &message, 0);
  // A timeout, an error and an empty datagram all end up as none.
  if (length <= 0) return std::nullopt;
  arrival.datagram.resize(static_cast<std::size_t>(length));
  for (auto* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      // Nanoseconds on the system's real-time clock: 2 s and 5 ns become 2000000005.
      arrival.at = stamp.tv_sec * 1'000'000'000LL + stamp.tv_nsec;
    }
  }
  return arrival;
}

}  // namespace halvorn::testing
