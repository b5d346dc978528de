#include "HalvornStream/net/UdpClientSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "net/UdpSocketIo.h"

namespace halvorn {

struct UdpClientSocket::State {
  State(Queue& owner, const UdpEndpoint& to) : queue(owner), remote(to) {}

  Queue& queue;
  const UdpEndpoint remote;
  int family = AF_INET6;

  std::shared_mutex fdMutex;  // senders hold it shared, closing alone
  int fd = -1;

  std::mutex mutex;  // guards `cancelled` and `receiver`
  bool cancelled = false;
  std::unique_ptr<udp::DatagramReceiver> receiver;
  std::atomic<std::size_t> pending{0};

  // Copied at start, read on the queue only.
  std::function<void(ByteView)> onReceive;
  std::function<void(const std::string&)> onFailed;

  bool isCancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
};

UdpClientSocket::UdpClientSocket(const UdpEndpoint& remote, Queue& queue,
                                 std::optional<std::uint16_t> localPort)
    : state_(std::make_shared<State>(queue, remote)) {
  const int family = remote.isV4() ? AF_INET : AF_INET6;
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) udp::throwSystemError(errno, errorDescription(errno));
  try {
    udp::setTrafficClass(fd, family);
    udp::enlargeReceiveBuffer(fd);
    if (localPort) {
      udp::enableAddressReuse(fd);
      sockaddr_storage any{};
      const socklen_t length =
          UdpEndpoint::parse(family == AF_INET6 ? "::" : "0.0.0.0", *localPort)->toSockaddr(family, any);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&any), length) != 0) {
        udp::throwSystemError(errno, errorDescription(errno));
      }
    }
    sockaddr_storage destination{};
    const socklen_t length = remote.toSockaddr(family, destination);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&destination), length) != 0) {
      udp::throwSystemError(errno, errorDescription(errno));
    }
  } catch (...) {
    close(fd);
    throw;
  }
  state_->family = family;
  state_->fd = fd;
}

UdpClientSocket::~UdpClientSocket() { cancel(); }

void UdpClientSocket::start() {
  auto& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.cancelled || state.receiver) return;
    state.onReceive = onReceive;
    state.onFailed = onFailed;
  }
  std::weak_ptr<State> weak = state_;
  State* raw = state_.get();  // the receive thread ends before the state does
  auto onBatch = [raw, weak](std::vector<udp::ReceivedDatagram> batch) {
    if (!udp::admitToQueue(raw->pending, batch)) return;
    raw->queue.post([weak, batch = std::move(batch)] {
      auto owner = weak.lock();
      if (!owner) return;
      owner->pending -= batch.size();
      for (const auto& datagram : batch) {
        if (owner->isCancelled()) return;
        if (owner->onReceive) owner->onReceive(datagram.bytes);
      }
    });
  };
  auto onError = [raw, weak](int code) {
    raw->queue.post([weak, description = errorDescription(code)] {
      auto owner = weak.lock();
      if (!owner || owner->isCancelled()) return;
      if (owner->onFailed) owner->onFailed(description);
    });
  };
  auto receiver = std::make_unique<udp::DatagramReceiver>(state.fd, std::move(onBatch), std::move(onError));
  std::unique_lock lock(state.mutex);
  if (state.cancelled) {
    lock.unlock();
    receiver->stop();
    return;
  }
  state.receiver = std::move(receiver);
}

void UdpClientSocket::cancel() {
  auto& state = *state_;
  udp::DatagramReceiver* receiver = nullptr;
  {
    std::lock_guard lock(state.mutex);
    if (state.cancelled) return;
    state.cancelled = true;
    receiver = state.receiver.get();
  }
  if (receiver != nullptr) receiver->stop();
  std::unique_lock lock(state.fdMutex);
  close(state.fd);
  state.fd = -1;
}

bool UdpClientSocket::send(ByteView datagram) { return send(std::span<const ByteView>(&datagram, 1)) == 1; }

std::size_t UdpClientSocket::send(std::span<const Bytes> datagrams) {
  std::vector<ByteView> views(datagrams.begin(), datagrams.end());
  return send(std::span<const ByteView>(views));
}

std::size_t UdpClientSocket::send(std::span<const ByteView> datagrams) {
  std::shared_lock lock(state_->fdMutex);
  return udp::sendDatagrams(state_->fd, state_->family, nullptr, std::nullopt, datagrams);
}

const UdpEndpoint& UdpClientSocket::remote() const { return state_->remote; }

std::optional<UdpEndpoint> UdpClientSocket::local() const {
  std::shared_lock lock(state_->fdMutex);
  if (state_->fd < 0) return std::nullopt;
  return udp::boundEndpoint(state_->fd);
}

}  // namespace halvorn
