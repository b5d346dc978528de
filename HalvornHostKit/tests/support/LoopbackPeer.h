#pragma once
// A blocking UDP socket on 127.0.0.1 that talks to one port: the device side of the real
// loopback tests.

#include <chrono>
#include <cstdint>
#include <optional>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::testing {

// A UDP socket on 127.0.0.1 connected to `hostPort`; throws std::runtime_error when it cannot
// be made.
int connectLoopbackSocket(std::uint16_t hostPort);

class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::uint16_t hostPort);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  void send(ByteView datagram);
  // The next datagram from the host; none when nothing comes within `timeout`.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int socket_ = -1;
};

}  // namespace halvorn::testing
