#include "HalvornStream/net/UdpConnection.h"

#include <shared_mutex>
#include <vector>

#include "net/UdpListenerState.h"

namespace halvorn {

UdpConnection::UdpConnection(std::shared_ptr<UdpListenerState> listener, const UdpEndpoint& remote)
    : listener_(std::move(listener)), remote_(remote) {}

std::optional<UdpEndpoint> UdpConnection::local() const {
  std::lock_guard lock(mutex_);
  return local_;
}

void UdpConnection::noteLocal(const std::optional<UdpEndpoint>& local) {
  if (!local) return;
  std::lock_guard lock(mutex_);
  local_ = local;
}

bool UdpConnection::send(ByteView datagram) { return send(std::span<const ByteView>(&datagram, 1)) == 1; }

std::size_t UdpConnection::send(std::span<const Bytes> datagrams) {
  std::vector<ByteView> views(datagrams.begin(), datagrams.end());
  return send(std::span<const ByteView>(views));
}

std::size_t UdpConnection::send(std::span<const ByteView> datagrams) {
  if (cancelled_.load()) return 0;
  const auto from = local();
  std::shared_lock lock(listener_->fdMutex);
  return udp::sendDatagrams(listener_->fd, listener_->family, &remote_, from, datagrams);
}

void UdpConnection::cancel() {
  {
    std::lock_guard lock(listener_->mutex);
    auto entry = listener_->flows.find(remote_);
    if (entry != listener_->flows.end() && entry->second.get() == this) {
      // The table may hold the last reference; keep this object alive until we are done.
      const auto self = std::move(entry->second);
      listener_->flows.erase(entry);
      markCancelled();
      return;
    }
  }
  markCancelled();
}

void UdpConnection::setProven(bool proven) {
  if (proven && cancelled_.load()) return;
  if (proven_.exchange(proven) == proven) return;
  std::lock_guard lock(listener_->provenMutex);
  if (proven) {
    listener_->proven.insert(remote_);
  } else {
    listener_->proven.erase(remote_);
  }
}

bool UdpConnection::markCancelled() {
  if (cancelled_.exchange(true)) return false;
  setProven(false);
  listener_->queue.post([self = shared_from_this()] {
    if (self->onCancelled) self->onCancelled();
  });
  return true;
}

}  // namespace halvorn
