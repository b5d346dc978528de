// Construction, start, stop and the housekeeping tick.

#include "HalvornHostKit/server/HostServer.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "HalvornStream/security/SecureStore.h"
#include "HalvornStream/security/SecureTrustStore.h"
#include "HalvornStream/wire/StreamProtocol.h"

namespace halvorn {

std::shared_ptr<HostServer> HostServer::make(std::optional<DeviceIdentity> identity,
                                             std::shared_ptr<PeerTrustStore> trustedClients,
                                             HostServices services) {
  if (!services.queue) throw std::invalid_argument("HostServer needs a queue");
  if (!services.transport) throw std::invalid_argument("HostServer needs a transport");
  if (!identity) identity = SecureStore().identity(SecureStore::hostIdentityAccount);
  // A stored identity that cannot be read is kept as it is; a new one in its place would
  // silently orphan every device that trusts this host.
  if (!identity) throw std::runtime_error("The host identity cannot be read");
  if (!trustedClients) {
    trustedClients = std::make_shared<SecureTrustStore>(std::string(SecureStore::trustedClientsAccount));
  }
  return std::shared_ptr<HostServer>(
      new HostServer(std::move(*identity), std::move(trustedClients), std::move(services)));
}

HostServer::HostServer(DeviceIdentity identity, std::shared_ptr<PeerTrustStore> trustedClients,
                       HostServices services)
    : services_(std::move(services)),
      clock_(services_.clock ? services_.clock : &services_.queue->clock()),
      identity_(std::move(identity)),
      hostPublic_(identity_.publicKey()),
      trustedClients_(std::move(trustedClients)),
      opus_(OpusEncoder::create(audioBitRate)) {
  window_.start = now();
  installTransferHooks();
}

HostServer::~HostServer() {
  if (advertisement_) advertisement_->stop();
  // The socket's handlers run on the host queue; end it there, where none can be in flight.
  if (listener_) {
    std::shared_ptr<DatagramTransport> listener(std::move(listener_));
    services_.queue->post([listener] { listener->cancel(); });
  }
}

void HostServer::log(const std::string& line) const {
  if (onLog) onLog(line);
}

void HostServer::start(std::uint16_t port, const std::string& name) {
  // Opening the socket may throw; nothing has changed then.
  std::unique_ptr<DatagramTransport> transport = services_.transport(port, *services_.queue);
  const std::weak_ptr<HostServer> weak = weak_from_this();
  transport->onNewFlow = [weak](const std::shared_ptr<DatagramFlow>& flow) {
    if (auto server = weak.lock()) server->accept(flow);
  };
  transport->onFailed = [weak](const std::string& description) {
    if (auto server = weak.lock()) server->log("Network error: " + description);
  };
  std::uint16_t boundPort = port;
  services_.queue->runSync([&] {
    if (listener_) listener_->cancel();
    if (advertisement_) advertisement_->stop();
    advertisement_.reset();
    boundPort = transport->port();
    listeningPort_ = boundPort;
    accepting_ = true;
    transport->start();
    listener_ = std::move(transport);
    if (services_.advertiser) {
      advertisement_ = services_.advertiser(name, std::string(StreamProtocol::bonjourType), listeningPort_);
    }
    refreshNetworkInfo();
    // Displays a crashed run left behind are repaired before any client can ask for one.
    if (auto factory = services_.virtualScreens) postToMainThread([factory] { factory->retireLeftovers(); });
    startInternet();
    if (!hooksInstalled_) {
      hooksInstalled_ = true;
      installCaptureHooks();
    }
    if (!tickScheduled_) {
      tickScheduled_ = true;
      services_.queue->post([weak] {
        if (auto server = weak.lock()) server->scheduleTick();
      });
    }
  });
  log("Listening on UDP port " + std::to_string(boundPort) + " as \u201c" + name + "\u201d");
}

void HostServer::refreshNetworkInfo() {
  auto displays = services_.displays;
  if (!displays) return;
  // Reading these may wait on the system: not on the host queue, nor on the caller's thread.
  taskQueue().post([weak = weak_from_this(), displays, queue = services_.queue] {
    auto addresses = displays->hardwareAddresses();
    const bool wakes = displays->wakesForNetwork();
    queue->post([weak, addresses = std::move(addresses), wakes] {
      auto server = weak.lock();
      if (!server) return;
      server->hardwareAddresses_ = addresses;
      server->wakesForNetwork_ = wakes;
    });
  });
}

void HostServer::stop() {
  services_.queue->post([weak = weak_from_this()] {
    if (auto server = weak.lock()) server->stopAccepting();
  });
}

void HostServer::stopAccepting() {
  accepting_ = false;
  if (client_) disconnectWithReason("sharing turned off on the computer");
  // Empty the tables before cancelling, so that nothing a cancel sets off finds them half full.
  auto connections = std::exchange(connections_, {});
  lastHeard_.clear();
  sessions_.clear();
  candidates_.clear();
  sourceBudgets_.clear();
  for (auto& [id, flow] : connections) flow->cancel();
  for (auto& [key, flow] : std::exchange(arriving_, {})) flow->cancel();
  ++serverGeneration_;
  if (pendingPairing_) forgetPendingPairing(/*notify=*/true);
  if (listener_) {
    listener_->cancel();
    listener_.reset();
  }
  if (advertisement_) {
    advertisement_->stop();
    advertisement_.reset();
  }
  stopInternet();
  log("No longer accepting connections");
}

void HostServer::disconnectClient() {
  services_.queue->post([weak = weak_from_this()] {
    if (auto server = weak.lock()) server->disconnectWithReason("disconnected from the computer");
  });
}

void HostServer::scheduleTick() {
  services_.queue->postAfter(tickInterval, [weak = weak_from_this()] {
    if (auto server = weak.lock()) {
      server->housekeepingTick();
      server->scheduleTick();
    }
  });
}

void HostServer::housekeepingTick() {
  ++ticks_;
  handshakeBudget_ = std::min(handshakeBudget_ + handshakeRefillPerTick, maxHandshakeBudget);
  refillRetransmitBudget();
  refillCursorBudget();
  adaptResolution();
  if (ticks_ % ticksPerPrune == ticksPerPrune / 2) reconcileEncoderSize();
  if (!trackedAreas_.isEmpty() && (!trackRequestedAt_ || now() - *trackRequestedAt_ > trackingLifetime)) {
    trackedAreas_ = {};
    if (services_.areaTracker && services_.capturer)
      services_.areaTracker->setWanted({}, services_.capturer->displayID(),
                                       services_.capturer->nativeWidth());
  }
  pasteSettled();
  if (ticks_ % ticksPerPrune == 0) {
    pruneIdleConnections();
    pruneSourceBudgets();
    checkCapturedDisplay();
  }
  if (ticks_ % ticksPerClipboardResend == 0) resendClipboard();
  checkLiveness();
  sendLatestPicture();
  reportStatistics();
}

}  // namespace halvorn
