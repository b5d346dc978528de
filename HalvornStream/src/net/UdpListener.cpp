#include "HalvornStream/net/UdpListener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/UdpListenerState.h"

namespace halvorn {

namespace {

int openSocket(std::uint16_t port, int& family) {
  family = AF_INET6;
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && errno == EAFNOSUPPORT) {
    // A kernel without IPv6 still serves IPv4.
    family = AF_INET;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) udp::throwSystemError(errno, errorDescription(errno));
  try {
    udp::enableAddressReuse(fd);
    if (family == AF_INET6) {
      const int dualStack = 0;
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack) != 0) {
        udp::throwSystemError(errno, errorDescription(errno));
      }
    }
    udp::enablePacketInfo(fd, family);
    udp::setTrafficClass(fd, family);
    udp::enlargeReceiveBuffer(fd);
    sockaddr_storage any{};
    const socklen_t length =
        UdpEndpoint::parse(family == AF_INET6 ? "::" : "0.0.0.0", port)->toSockaddr(family, any);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&any), length) != 0) {
      udp::throwSystemError(errno, errorDescription(errno));
    }
  } catch (...) {
    close(fd);
    throw;
  }
  return fd;
}

}  // namespace

std::shared_ptr<UdpConnection> UdpListenerState::makeConnection(const UdpEndpoint& remote) {
  return std::shared_ptr<UdpConnection>(new UdpConnection(shared_from_this(), remote));
}

void UdpListenerState::deliver(std::vector<udp::ReceivedDatagram> batch) {
  pending -= batch.size();
  for (auto& datagram : batch) {
    std::shared_ptr<UdpConnection> connection;
    bool isNew = false;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      auto& entry = flows[datagram.remote];
      if (!entry) {
        entry = makeConnection(datagram.remote);
        isNew = true;
      }
      connection = entry;
    }
    connection->noteLocal(datagram.local);
    if (isNew && onNewConnection) onNewConnection(connection);
    if (!connection->isCancelled() && connection->onReceive) connection->onReceive(datagram.bytes);
  }
}

UdpListener::UdpListener(std::uint16_t port, Queue& queue) {
  int family = AF_INET6;
  int fd = -1;
  try {
    fd = openSocket(port, family);
  } catch (const UdpError& error) {
    throw UdpError(error.code(), error.description(), cantOpenPortLine(port, error.description()));
  }
  state_ = std::make_shared<UdpListenerState>(queue, family);
  state_->fd = fd;
  state_->port = udp::boundPort(fd);
}

UdpListener::~UdpListener() { cancel(); }

void UdpListener::start() {
  auto& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.cancelled || state.receiver) return;
    state.onNewConnection = onNewConnection;
    state.onFailed = onFailed;
  }
  std::weak_ptr<UdpListenerState> weak = state_;
  UdpListenerState* raw = state_.get();  // the receive thread ends before the state does
  auto onBatch = [raw, weak](std::vector<udp::ReceivedDatagram> batch) {
    const auto isProven = [raw](const std::vector<udp::ReceivedDatagram>& datagrams) {
      std::vector<bool> proven;
      proven.reserve(datagrams.size());
      std::lock_guard lock(raw->provenMutex);
      for (const auto& datagram : datagrams) proven.push_back(raw->proven.contains(datagram.remote));
      return proven;
    };
    if (!udp::admitToQueue(raw->pending, batch, isProven)) return;
    raw->queue.post([weak, batch = std::move(batch)]() mutable {
      if (auto owner = weak.lock()) owner->deliver(std::move(batch));
    });
  };
  auto onError = [raw, weak](int code) {
    raw->queue.post([weak, description = errorDescription(code)] {
      auto owner = weak.lock();
      if (!owner) return;
      {
        std::lock_guard lock(owner->mutex);
        if (owner->cancelled) return;
      }
      if (owner->onFailed) owner->onFailed(description);
    });
  };
  auto receiver = std::make_unique<udp::DatagramReceiver>(state.fd, std::move(onBatch), std::move(onError));
  std::unique_lock lock(state.mutex);
  if (state.cancelled) {
    lock.unlock();
    receiver->stop();  // a cancel came in between; it found no thread to stop
    return;
  }
  state.receiver = std::move(receiver);
}

void UdpListener::cancel() {
  auto& state = *state_;
  decltype(state.flows) flows;
  udp::DatagramReceiver* receiver = nullptr;
  {
    std::lock_guard lock(state.mutex);
    if (state.cancelled) return;
    state.cancelled = true;
    flows.swap(state.flows);
    receiver = state.receiver.get();
  }
  if (receiver != nullptr) receiver->stop();
  {
    std::unique_lock lock(state.fdMutex);
    close(state.fd);
    state.fd = -1;
  }
  for (auto& [remote, connection] : flows) connection->markCancelled();
}

std::uint16_t UdpListener::port() const { return state_->port; }

std::shared_ptr<UdpConnection> UdpListener::connectionTo(const UdpEndpoint& remote) {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return nullptr;
  auto& entry = state_->flows[remote];
  if (!entry) entry = state_->makeConnection(remote);
  return entry;
}

std::size_t UdpListener::queuedDatagrams() const { return state_->pending.load(); }

std::size_t UdpListener::connectionCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->flows.size();
}

}  // namespace halvorn
