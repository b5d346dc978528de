#pragma once
// One flow of a `UdpListener`: the datagrams from one remote address and port, and the way
// back to it. Replies leave from the local address that the flow's latest datagram was sent
// to, so a host with several addresses answers from the one the peer chose.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "HalvornStream/base/Bytes.h"
#include "HalvornStream/net/UdpEndpoint.h"

namespace halvorn {

struct UdpListenerState;

class UdpConnection : public std::enable_shared_from_this<UdpConnection> {
 public:
  UdpConnection(const UdpConnection&) = delete;
  UdpConnection& operator=(const UdpConnection&) = delete;

  // Each whole datagram of the flow, on the listener's queue. Set it from the listener's
  // new-connection callback (or before the first datagram can come).
  std::function<void(ByteView datagram)> onReceive;
  // Once, on the listener's queue, when the flow is cancelled (by `cancel` or the listener's).
  std::function<void()> onCancelled;

  const UdpEndpoint& remote() const { return remote_; }
  // The local address and port that the flow's latest datagram arrived at; none before one
  // came. Thread-safe.
  std::optional<UdpEndpoint> local() const;

  // Thread-safe. The result tells how many datagrams the system took; nothing after cancel.
  bool send(ByteView datagram);
  std::size_t send(std::span<const ByteView> datagrams);
  std::size_t send(std::span<const Bytes> datagrams);

  // Leaves the listener's table: a later datagram from the same remote starts a new flow.
  // Idempotent, thread-safe. Called on the queue, no `onReceive` follows it.
  void cancel();
  bool isCancelled() const { return cancelled_.load(); }

  // Whether the flow carries a proven session: its datagrams are the last the listener drops
  // when its queue is full. Thread-safe.
  void setProven(bool proven);

 private:
  friend struct UdpListenerState;
  friend class UdpListener;
  UdpConnection(std::shared_ptr<UdpListenerState> listener, const UdpEndpoint& remote);
  void noteLocal(const std::optional<UdpEndpoint>& local);
  // Marks the flow cancelled and queues `onCancelled`; false when it already was.
  bool markCancelled();

  std::shared_ptr<UdpListenerState> listener_;
  const UdpEndpoint remote_;
  mutable std::mutex mutex_;
  std::optional<UdpEndpoint> local_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> proven_{false};
};

}  // namespace halvorn
