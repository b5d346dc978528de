#pragma once
// A datagram relay between stream clients and one host, impairing both directions: clients
// talk to the relay's port as if it were the host. Each client flow gets its own socket
// towards the host, so the host sees one flow per client.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "HalvornStream/base/Queue.h"
#include "HalvornStream/net/UdpClientSocket.h"
#include "HalvornStream/net/UdpListener.h"
#include "HalvornTestTools/LossyLink.h"

namespace halvorn::testing {

class LossyRelay {
 public:
  struct Counters {
    std::uint64_t toHost = 0, toHostDropped = 0;
    std::uint64_t toClient = 0, toClientDropped = 0;
    std::uint64_t toClientForced = 0;  // of those dropped, by a black-out or a burst
  };

  // Listens on `port` (0 picks one). Throws UdpError when the port cannot be opened.
  LossyRelay(std::uint16_t port, const UdpEndpoint& host, const Impairment& toHost,
             const Impairment& toClient, Queue& queue);
  ~LossyRelay();

  std::uint16_t port() const { return listener_.port(); }
  // Thread-safe snapshot.
  Counters counters();
  // Drops everything towards the clients of the current flows for `span` from now on, as
  // a link that goes dark for a while. Thread-safe; returns once the span has begun.
  void blackOutToClients(HostTime span);
  // Drops the next `count` datagrams towards each client of the current flows. Thread-safe.
  void dropNextToClients(std::uint64_t count);

 private:
  struct Flow {
    std::shared_ptr<UdpConnection> client;
    std::unique_ptr<UdpClientSocket> host;
    std::unique_ptr<LossyLink> toHost;
    std::unique_ptr<LossyLink> toClient;
  };
  void accept(const std::shared_ptr<UdpConnection>& connection);
  void onEveryWayToAClient(const std::function<void(LossyLink&)>& change);

  Queue& queue_;
  UdpEndpoint host_;
  Impairment toHostImpairment_, toClientImpairment_;
  std::map<UdpEndpoint, std::unique_ptr<Flow>> flows_;
  UdpListener listener_;
};

}  // namespace halvorn::testing
