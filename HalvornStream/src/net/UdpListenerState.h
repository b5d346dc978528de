#pragma once
// State shared by a listener, its flows and the tasks it queues.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "HalvornStream/base/Queue.h"
#include "HalvornStream/net/UdpConnection.h"
#include "net/UdpSocketIo.h"

namespace halvorn {

struct UdpListenerState : std::enable_shared_from_this<UdpListenerState> {
  UdpListenerState(Queue& owner, int socketFamily) : queue(owner), family(socketFamily) {}

  // Runs on the queue: sorts a batch into flows and delivers it.
  void deliver(std::vector<udp::ReceivedDatagram> batch);
  std::shared_ptr<UdpConnection> makeConnection(const UdpEndpoint& remote);

  Queue& queue;
  const int family;
  std::uint16_t port = 0;

  // Senders hold it shared while they use `fd`; closing takes it alone.
  std::shared_mutex fdMutex;
  int fd = -1;

  std::mutex mutex;  // guards `flows` and `cancelled`
  std::unordered_map<UdpEndpoint, std::shared_ptr<UdpConnection>, UdpEndpointHash> flows;
  bool cancelled = false;

  // Remotes whose flows carry proven sessions; read by the receive thread when the queue
  // fills up.
  std::mutex provenMutex;
  std::unordered_set<UdpEndpoint, UdpEndpointHash> proven;

  // Datagrams queued but not delivered yet.
  std::atomic<std::size_t> pending{0};

  // Copied from the listener at start, read on the queue only.
  std::function<void(const std::shared_ptr<UdpConnection>&)> onNewConnection;
  std::function<void(const std::string&)> onFailed;

  std::unique_ptr<udp::DatagramReceiver> receiver;
};

}  // namespace halvorn
