#pragma once
// The host's UDP listener: one dual-stack socket on [::]:port (IPv4 arrives IPv4-mapped),
// shared with other sockets of this user on the same port (address and port reuse), its
// datagrams marked AF41. A receive thread reads whole datagrams with the local address each
// was sent to and hands them to `queue`, where they are sorted by remote address and port
// into one `UdpConnection` per flow. When the queue falls behind, datagrams of flows not
// marked proven are dropped first.
//
// `queue` must outlive the listener and its connections. Callbacks run on `queue`.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "HalvornStream/base/Queue.h"
#include "HalvornStream/net/UdpConnection.h"
#include "HalvornStream/net/UdpEndpoint.h"
#include "HalvornStream/net/UdpError.h"

namespace halvorn {

class UdpListener {
 public:
  // Binds the port (0 picks one). Throws UdpError whose what() is the "Can’t open port"
  // line for the port and the system's description.
  UdpListener(std::uint16_t port, Queue& queue);
  // Cancels.
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // A datagram from a remote that has no flow yet made this one; its datagram follows
  // through `onReceive`, so set that here. Cancelling it here turns the datagram away.
  std::function<void(const std::shared_ptr<UdpConnection>& connection)> onNewConnection;
  // The socket failed for good (the system's description); nothing more arrives.
  std::function<void(const std::string& description)> onFailed;

  // Starts receiving; set the callbacks before. Once.
  void start();
  // Stops receiving, joins the receive thread, closes the socket and cancels every flow.
  // Idempotent, thread-safe; called on the queue, no callback of the listener follows it.
  void cancel();

  std::uint16_t port() const;
  // The flow towards `remote`, made if there is none (without `onNewConnection`): for
  // sending first, as a punch does. None once cancelled.
  std::shared_ptr<UdpConnection> connectionTo(const UdpEndpoint& remote);
  std::size_t connectionCount() const;
  // Datagrams read from the socket and waiting for the queue.
  std::size_t queuedDatagrams() const;

 private:
  std::shared_ptr<UdpListenerState> state_;
};

}  // namespace halvorn
