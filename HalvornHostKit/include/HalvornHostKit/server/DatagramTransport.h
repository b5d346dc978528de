#pragma once
// The host server's view of its socket: a listener that sorts datagrams into one flow per
// remote address and port. `UdpDatagramTransport` puts the real UDP listener behind it; tests
// and the fuzz target drive it by hand.
//
// Everything of a transport and its flows runs on the queue the transport was made with:
// the callbacks are delivered there and the operations are called from there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/base/Queue.h"

namespace halvorn {

// One remote address and port.
class DatagramFlow {
 public:
  virtual ~DatagramFlow() = default;

  // Printable remote address without port ("192.0.2.1", "fe80::1%eth0").
  virtual std::string remoteHost() const = 0;
  // "192.0.2.1:5960", "[2001:db8::1]:5960".
  virtual std::string remoteDescription() const = 0;
  // Printable local address that the flow's latest datagram arrived at; none when unknown.
  virtual std::optional<std::string> localHost() const = 0;

  // One datagram; the outcome is not reported.
  virtual void send(ByteView datagram) = 0;
  // Several datagrams handed to the system together.
  virtual void send(std::span<const Bytes> datagrams) = 0;
  // Leaves the transport; `onClosed` follows. Idempotent.
  virtual void cancel() = 0;
  // Whether the flow carries a proven session: when the transport must drop datagrams, it
  // drops those of other flows first.
  virtual void setProven(bool proven) { (void)proven; }

  // Each whole datagram. Set before the first can arrive (in the new-flow callback).
  std::function<void(ByteView datagram)> onReceive;
  // Once, when the flow was cancelled or failed.
  std::function<void()> onClosed;
};

class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;

  // A datagram came from a remote that has no flow; it follows through the flow's `onReceive`.
  std::function<void(const std::shared_ptr<DatagramFlow>& flow)> onNewFlow;
  // The socket failed for good; the system's description of why.
  std::function<void(const std::string& description)> onFailed;

  // Starts receiving; set the callbacks before.
  virtual void start() = 0;
  // Stops receiving and cancels every flow. Idempotent.
  virtual void cancel() = 0;
  virtual std::uint16_t port() const = 0;
  // A flow towards `host` (numeric) and `port` from the listening port, for sending first;
  // none when the address does not read or the transport is cancelled.
  virtual std::shared_ptr<DatagramFlow> flowTo(const std::string& host, std::uint16_t port) = 0;
};

// Opens the listening socket on `port`; throws an exception whose what() is the line to show
// ("Can’t open port 5960: Address already in use").
using DatagramTransportFactory =
    std::function<std::unique_ptr<DatagramTransport>(std::uint16_t port, Queue& queue)>;

}  // namespace halvorn
