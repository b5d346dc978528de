/*
 * Gives each new client a flow of its own: a socket towards the host and one lossy link per
 * direction. A datagram from either side is pushed into its link, whose onDeliver sends it on to
 * the other side. Flows are touched on the queue alone, so calls from other threads run there and
 * wait for the result.
 */
#include "HalvornTestTools/LossyRelay.h"

namespace halvorn::testing {

LossyRelay::LossyRelay(std::uint16_t port, const UdpEndpoint& host, const Impairment& toHost,
                       const Impairment& toClient, Queue& queue)
    : queue_(queue),
      host_(host),
      toHostImpairment_(toHost),
      toClientImpairment_(toClient),
      listener_(port, queue) {
  // Set before start(), so no connection arrives without a handler.
  listener_.onNewConnection = [this](const std::shared_ptr<UdpConnection>& connection) {
    accept(connection);
  };
  listener_.start();
}

LossyRelay::~LossyRelay() {
  // Flows and their delayed deliveries live on the queue; end them there.
  auto end = [this] {
    listener_.cancel();
    for (auto& [remote, flow] : flows_) flow->host->cancel();
    flows_.clear();
  };
  // Waiting on the queue from the queue itself would never end, so the work is then done directly.
  if (queue_.isCurrent()) {
    end();
  } else {
    queue_.runSync(end);
  }
}

void LossyRelay::accept(const std::shared_ptr<UdpConnection>& connection) {
  auto flow = std::make_unique<Flow>();
  auto* raw = flow.get();
  const auto index = static_cast<std::uint32_t>(flows_.size());
  auto toHost = toHostImpairment_;
  // Each link gets its own seed, or both directions would lose in step. With base seed 1 on both
  // sides, the first flow uses 1 and 2, the second 3 and 4.
  toHost.seed += 2 * index;
  auto toClient = toClientImpairment_;
  toClient.seed += 2 * index + 1;
  raw->client = connection;
  raw->host = std::make_unique<UdpClientSocket>(host_, queue_);
  raw->toHost = std::make_unique<LossyLink>(queue_, toHost);
  raw->toClient = std::make_unique<LossyLink>(queue_, toClient);
  // The handlers hold a plain pointer to the flow. It stays valid when the unique_ptr moves into
  // the map, as the flow itself doesn't move.
  raw->toHost->onDeliver = [raw](const Bytes& datagram) { raw->host->send(datagram); };
  raw->toClient->onDeliver = [raw](const Bytes& datagram) { raw->client->send(datagram); };
  raw->host->onReceive = [raw](ByteView datagram) { raw->toClient->push(datagram); };
  connection->onReceive = [raw](ByteView datagram) { raw->toHost->push(datagram); };
  raw->host->start();
  flows_[connection->remote()] = std::move(flow);
}

LossyRelay::Counters LossyRelay::counters() {
  Counters out;
  auto read = [&] {
    for (const auto& [remote, flow] : flows_) {
      out.toHost += flow->toHost->pushed();
      out.toHostDropped += flow->toHost->dropped();
      out.toClient += flow->toClient->pushed();
      out.toClientDropped += flow->toClient->dropped();
      out.toClientForced += flow->toClient->forced();
    }
  };
  if (queue_.isCurrent()) {
    read();
  } else {
    queue_.runSync(read);
  }
  return out;
}

void LossyRelay::onEveryWayToAClient(const std::function<void(LossyLink&)>& change) {
  // Capturing `change` by reference works because runSync returns after the task has run.
  auto apply = [this, &change] {
    for (auto& [remote, flow] : flows_) change(*flow->toClient);
  };
  if (queue_.isCurrent()) {
    apply();
  } else {
    queue_.runSync(apply);
  }
}

void LossyRelay::blackOutToClients(HostTime span) {
  onEveryWayToAClient([span](LossyLink& link) { link.blackOut(span); });
}

void LossyRelay::dropNextToClients(std::uint64_t count) {
  onEveryWayToAClient([count](LossyLink& link) { link.dropNext(count); });
}

}  // namespace halvorn::testing
