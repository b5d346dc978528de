#pragma once
// A datagram transport driven by hand: the test says which remote sends what and reads what
// the server sent back on each flow. Used on a manual queue from the test's own thread.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HalvornHostKit/server/DatagramTransport.h"

namespace halvorn::testing {

class FakeFlow final : public DatagramFlow, public std::enable_shared_from_this<FakeFlow> {
 public:
  FakeFlow(Queue& queue, std::string host, std::uint16_t port, std::optional<std::string> local)
      : queue_(queue), host_(std::move(host)), port_(port), local_(std::move(local)) {}

  std::string remoteHost() const override { return host_; }
  std::string remoteDescription() const override { return host_ + ":" + std::to_string(port_); }
  std::optional<std::string> localHost() const override { return local_; }
  void send(ByteView datagram) override {
    if (!cancelled_) sent.emplace_back(datagram.begin(), datagram.end());
  }
  void send(std::span<const Bytes> datagrams) override {
    ++batches;
    for (const auto& datagram : datagrams) send(ByteView(datagram));
  }
  void cancel() override {
    if (cancelled_) return;
    cancelled_ = true;
    if (onClosed) onClosed();
  }
  void setProven(bool value) override { proven = value; }

  // A datagram from the remote, delivered on the queue as a socket layer would.
  void deliver(ByteView datagram) {
    queue_.post([weak = weak_from_this(), bytes = Bytes(datagram.begin(), datagram.end())] {
      auto self = weak.lock();
      if (self && !self->cancelled_ && self->onReceive) self->onReceive(bytes);
    });
  }
  bool isCancelled() const { return cancelled_; }
  // What was sent since the last take.
  std::vector<Bytes> take() { return std::exchange(sent, {}); }

  std::vector<Bytes> sent;
  int batches = 0;
  bool proven = false;  // as the server last marked it

 private:
  Queue& queue_;
  std::string host_;
  std::uint16_t port_;
  std::optional<std::string> local_;
  bool cancelled_ = false;
};

class FakeTransport final : public DatagramTransport {
 public:
  FakeTransport(std::uint16_t port, Queue& queue) : port_(port), queue_(queue) {}
  ~FakeTransport() override { *self_ = nullptr; }

  void start() override { started = true; }
  void cancel() override {
    cancelled = true;
    for (auto& [key, flow] : flows_) flow->cancel();
  }
  std::uint16_t port() const override { return port_; }
  std::shared_ptr<DatagramFlow> flowTo(const std::string& host, std::uint16_t port) override {
    if (cancelled) return nullptr;
    return flow(host, port, "127.0.0.1", /*announce=*/false);
  }

  // The flow of `host`:`port`, announced to the server when it is new (as its first datagram
  // would); `local` is the address it arrives at.
  std::shared_ptr<FakeFlow> arrive(const std::string& host, std::uint16_t port,
                                   std::optional<std::string> local = std::string("127.0.0.1")) {
    return flow(host, port, std::move(local), /*announce=*/true);
  }
  // Delivers one datagram from `host`:`port`.
  std::shared_ptr<FakeFlow> receive(const std::string& host, std::uint16_t port, ByteView datagram) {
    auto target = arrive(host, port);
    target->deliver(datagram);
    return target;
  }

  // The latest flow of `host`:`port`, cancelled or not; none when there was none.
  std::shared_ptr<FakeFlow> latest(const std::string& host, std::uint16_t port) const {
    auto found = flows_.find(std::make_pair(host, port));
    return found == flows_.end() ? nullptr : found->second;
  }

  bool started = false;
  bool cancelled = false;

 private:
  std::shared_ptr<FakeFlow> flow(const std::string& host, std::uint16_t port,
                                 std::optional<std::string> local, bool announce) {
    const auto key = std::make_pair(host, port);
    auto found = flows_.find(key);
    if (found != flows_.end() && !found->second->isCancelled()) return found->second;
    auto made = std::make_shared<FakeFlow>(queue_, host, port, std::move(local));
    flows_[key] = made;
    if (announce) {
      queue_.post([self = self_, made] {
        FakeTransport* transport = *self;
        if (transport && !transport->cancelled && transport->onNewFlow) transport->onNewFlow(made);
      });
    }
    return made;
  }

  std::uint16_t port_;
  Queue& queue_;
  std::shared_ptr<FakeTransport*> self_ = std::make_shared<FakeTransport*>(this);
  std::map<std::pair<std::string, std::uint16_t>, std::shared_ptr<FakeFlow>> flows_;
};

// A transport factory that makes a FakeTransport and keeps where it is, for the test to drive.
inline DatagramTransportFactory fakeTransportInto(FakeTransport*& made) {
  return [&made](std::uint16_t port, Queue& on) -> std::unique_ptr<DatagramTransport> {
    auto transport = std::make_unique<FakeTransport>(port, on);
    made = transport.get();
    return transport;
  };
}

}  // namespace halvorn::testing
