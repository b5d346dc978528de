#pragma once
// A blocking UDP socket on 127.0.0.1 that talks to one port: the device side of the real
// loopback tests.

#include <chrono>
#include <cstdint>
#include <optional>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::testing {

// A UDP socket on `source` (any port) connected to 127.0.0.1:`hostPort`; throws
// std::runtime_error when it cannot be made. Any address of 127.0.0.0/8 is a source of its own.
int connectLoopbackSocket(std::uint16_t hostPort, const char* source = "127.0.0.1");

class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::uint16_t hostPort, const char* source = "127.0.0.1");
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  void send(ByteView datagram);
  // Sends from the same address and port as this peer, as anyone who can spoof them could.
  int socket() const { return socket_; }
  // The next datagram from the host; none when nothing comes within `timeout`.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int socket_ = -1;
};

}  // namespace halvorn::testing
