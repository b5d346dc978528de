#pragma once
// The device's socket towards one host port, with the kernel's arrival stamp of every
// datagram: the stamps show how the host spaced its sends, whatever the test thread's own
// scheduling.

#include <cstdint>
#include <optional>

#include "HalvornStream/base/Bytes.h"

namespace halvorn::testing {

class StampedSocket {
 public:
  explicit StampedSocket(std::uint16_t hostPort);
  ~StampedSocket();
  StampedSocket(const StampedSocket&) = delete;
  StampedSocket& operator=(const StampedSocket&) = delete;

  void send(ByteView datagram);

  struct Arrival {
    Bytes datagram;
    std::int64_t at = 0;  // ns, the kernel's clock
  };
  // The next datagram; none when nothing came within 20 ms.
  std::optional<Arrival> receive();

 private:
  int socket_ = -1;
};

}  // namespace halvorn::testing
