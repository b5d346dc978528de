#pragma once
// A connected UDP socket for one remote endpoint: the client's flow to its host, a STUN
// query. Datagrams marked AF41; only the remote's datagrams are received. `queue` must
// outlive the socket; callbacks run on it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/Queue.h"
#include "HalvornStream/net/UdpEndpoint.h"
#include "HalvornStream/net/UdpError.h"

namespace halvorn {

class UdpClientSocket {
 public:
  // With `localPort`, binds that port on the wildcard address with address and port reuse,
  // so it can share the port with a listener. Throws UdpError (what() is the description).
  UdpClientSocket(const UdpEndpoint& remote, Queue& queue,
                  std::optional<std::uint16_t> localPort = std::nullopt);
  // Cancels.
  ~UdpClientSocket();
  UdpClientSocket(const UdpClientSocket&) = delete;
  UdpClientSocket& operator=(const UdpClientSocket&) = delete;

  // Each whole datagram from the remote.
  std::function<void(ByteView datagram)> onReceive;
  // The socket failed for good (the system's description); nothing more arrives. ICMP
  // reports (port unreachable while the host is not up yet) are not failures.
  std::function<void(const std::string& description)> onFailed;

  // Starts receiving; set the callbacks before. Once.
  void start();
  // Idempotent, thread-safe; called on the queue, no callback follows it.
  void cancel();

  // Thread-safe; how many datagrams the system took.
  bool send(ByteView datagram);
  std::size_t send(std::span<const ByteView> datagrams);
  std::size_t send(std::span<const Bytes> datagrams);

  const UdpEndpoint& remote() const;
  // The local address and port the system chose for the flow.
  std::optional<UdpEndpoint> local() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvorn
