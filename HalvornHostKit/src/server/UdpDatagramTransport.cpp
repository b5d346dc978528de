#include "HalvornHostKit/server/UdpDatagramTransport.h"

#include "HalvornStream/net/UdpListener.h"

namespace halvorn {

namespace {

class UdpFlow final : public DatagramFlow, public std::enable_shared_from_this<UdpFlow> {
 public:
  explicit UdpFlow(std::shared_ptr<UdpConnection> connection) : connection_(std::move(connection)) {}

  // Forwards the connection's callbacks; the connection holds the flow only weakly.
  void attach() {
    const std::weak_ptr<UdpFlow> weak = weak_from_this();
    connection_->onReceive = [weak](ByteView datagram) {
      if (auto self = weak.lock(); self && self->onReceive) self->onReceive(datagram);
    };
    connection_->onCancelled = [weak] {
      if (auto self = weak.lock(); self && self->onClosed) self->onClosed();
    };
  }

  std::string remoteHost() const override { return connection_->remote().host(); }
  std::string remoteDescription() const override { return connection_->remote().description(); }
  std::optional<std::string> localHost() const override {
    auto local = connection_->local();
    if (!local) return std::nullopt;
    return local->host();
  }
  void send(ByteView datagram) override { connection_->send(datagram); }
  void send(std::span<const Bytes> datagrams) override { connection_->send(datagrams); }
  void cancel() override { connection_->cancel(); }
  void setProven(bool proven) override { connection_->setProven(proven); }

  const std::shared_ptr<UdpConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<UdpConnection> connection_;
};

class UdpTransport final : public DatagramTransport {
 public:
  UdpTransport(std::uint16_t port, Queue& queue) : listener_(port, queue) {}

  void start() override {
    listener_.onNewConnection = [this](const std::shared_ptr<UdpConnection>& connection) {
      auto flow = wrap(connection);
      if (onNewFlow) onNewFlow(flow);
    };
    listener_.onFailed = [this](const std::string& description) {
      if (onFailed) onFailed(description);
    };
    listener_.start();
  }
  void cancel() override { listener_.cancel(); }
  std::uint16_t port() const override { return listener_.port(); }

  std::shared_ptr<DatagramFlow> flowTo(const std::string& host, std::uint16_t port) override {
    auto remote = UdpEndpoint::parse(host, port);
    if (!remote) return nullptr;
    auto connection = listener_.connectionTo(*remote);
    if (!connection) return nullptr;
    return wrap(connection);
  }

 private:
  // One wrapper per connection: the server sees the same flow for the same remote, and no
  // second wrapper takes the connection's callbacks away from the first.
  std::shared_ptr<UdpFlow> wrap(const std::shared_ptr<UdpConnection>& connection) {
    for (auto it = wrappers_.begin(); it != wrappers_.end();) {
      auto existing = it->lock();
      if (!existing) {
        it = wrappers_.erase(it);
        continue;
      }
      if (existing->connection() == connection) return existing;
      ++it;
    }
    auto flow = std::make_shared<UdpFlow>(connection);
    flow->attach();
    wrappers_.push_back(flow);
    return flow;
  }

  UdpListener listener_;
  std::vector<std::weak_ptr<UdpFlow>> wrappers_;
};

}  // namespace

std::unique_ptr<DatagramTransport> makeUdpDatagramTransport(std::uint16_t port, Queue& queue) {
  return std::make_unique<UdpTransport>(port, queue);
}

}  // namespace halvorn
