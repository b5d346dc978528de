#pragma once
// The host end of the stream protocol. It listens on one UDP port and announces it, admits at
// most `maxConnections` flows, answers handshakes, pairs new devices through the application's
// decision callback, opens sealed datagrams and hands the messages of authorized connections
// to the dispatcher; it keeps at most one active client and says goodbye to it.
//
// All state lives on the host queue; every public operation hops onto it unless it says
// otherwise, and every timer, hook and handler holds the server weakly.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HalvornHostKit/HostServices.h"
#include "HalvornHostKit/PeerSession.h"
#include "HalvornStream/DeviceIdentity.h"
#include "HalvornStream/Envelope.h"
#include "HalvornStream/PeerTrustStore.h"
#include "HalvornStream/StreamMessage.h"

namespace halvorn {

struct HostServerProbe;

class HostServer final : public std::enable_shared_from_this<HostServer> {
 public:
  // The lowest bit rate streamed at or asked for, and where a new client starts (kbit/s).
  static constexpr int minimumKbps = 1000;
  static constexpr int startKbps = 3000;

  static constexpr std::size_t maxConnections = 16;
  static constexpr int maxHandshakeBudget = 20;
  static constexpr int handshakeRefillPerTick = 2;
  static constexpr HostTime tickInterval = millisecondsToHostTime(100);
  static constexpr int ticksPerPrune = 10;

  static constexpr HostTime handshakeLifetime = secondsToHostTime(30);
  static constexpr HostTime pairingPromptLifetime = secondsToHostTime(180);
  static constexpr HostTime proofAfterDecision = secondsToHostTime(120);
  static constexpr HostTime idleLimit = secondsToHostTime(20);
  static constexpr HostTime idleLimitWhilePairing = secondsToHostTime(90);

  // Probes sent towards a device away from home, at these delays after the punch.
  static constexpr std::array<HostTime, 4> punchDelays = {
      0, millisecondsToHostTime(150), millisecondsToHostTime(400), millisecondsToHostTime(1000)};
  static constexpr int byeRepeats = 3;

  using ConnectionId = std::uint64_t;
  using PairingReply = std::function<void(bool allowed)>;

  // Without an identity, the one stored under "host-identity" (created on first use; throws
  // when a stored one cannot be read); without a trust store, the stored list
  // "trusted-clients". Opens no socket, arms no timer.
  static std::shared_ptr<HostServer> make(std::optional<DeviceIdentity> identity,
                                          std::shared_ptr<PeerTrustStore> trustedClients,
                                          HostServices services);
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Callbacks; set once after construction, before `start`. They run on the host queue
  // unless noted.
  std::function<void(const std::string& line)> onLog;  // the caller's thread for `start`'s line
  std::function<void(const std::optional<std::string>& host)> onClientChanged;
  // Asks the user to allow a device; `reply` may be called on any thread, once counts.
  std::function<void(const std::string& name, const std::string& code, PairingReply reply)> onPairingRequest;
  std::function<void()> onTrustChanged;
  std::function<void()> onPairingCancelled;

  // Opens the port and announces `name`; throws the transport's error and changes nothing
  // when the port cannot be opened. Runs on the caller's thread with one synchronous hop, so a
  // `stop` posted before finishes first. Not from the host queue.
  void start(std::uint16_t port, const std::string& name);
  void stop();
  void disconnectClient();
  void removeTrustedClient(Bytes publicKey);
  // Opens a path towards a device away from home: admits a flow to `host` and `port` and sends
  // it four one-byte probes. Any thread.
  void punch(std::string host, std::uint16_t port);

  const std::shared_ptr<PeerTrustStore>& trustedClients() const { return trustedClients_; }
  const DeviceIdentity& identity() const { return identity_; }
  Queue& queue() const { return *services_.queue; }

 private:
  friend struct HostServerProbe;

  struct PendingPairing {
    crypto::Digest transcript;
    ConnectionId connection;
    std::uint64_t generation;
  };
  struct ActiveClient {
    ConnectionId id;
    std::shared_ptr<DatagramFlow> flow;
  };

  HostServer(DeviceIdentity identity, std::shared_ptr<PeerTrustStore> trustedClients, HostServices services);
  HostTime now() const { return clock_->now(); }
  void log(const std::string& line) const;

  // Start and stop (HostServer.cpp).
  void stopAccepting();
  void scheduleTick();
  void housekeepingTick();
  void refreshNetworkInfo();

  // Admission, handshake and pairing (HostServerAdmission.cpp).
  void accept(const std::shared_ptr<DatagramFlow>& flow);
  void receive(ConnectionId id, ByteView datagram);
  void handleEnvelope(const Envelope& envelope, ConnectionId id);
  void handleConnect(const Envelope::Connect& connect, ConnectionId id);
  void handlePairingNonce(const Envelope::PairingNonce& nonce, ConnectionId id);
  void handleSealed(const Envelope::Sealed& sealed, ConnectionId id);
  void promoteCandidate(ConnectionId id);
  void beginPairing(ConnectionId id, const std::shared_ptr<PeerSession>& session);
  void pairingDecided(const crypto::Digest& transcript, std::uint64_t generation, bool allowed);
  void completePairing(const PeerSession& session);
  void forgetPendingPairing(bool notify);
  void closeConnection(ConnectionId id);
  void forgetConnection(ConnectionId id);
  void pruneIdleConnections();
  void punchOnQueue(const std::string& host, std::uint16_t port);
  void removeTrustedClientOnQueue(const Bytes& publicKey);
  bool isOnLocalNetwork(ConnectionId id) const;
  std::shared_ptr<PeerSession> session(ConnectionId id) const;

  // Active client and dispatch (HostServerDispatch.cpp).
  void handleMessage(const StreamMessage& message, ConnectionId id);
  void handleHello(const StreamMessage::Hello& hello, ConnectionId id);
  void stopStreaming(const std::string& reason);
  bool isActiveClient(ConnectionId id) const { return client_ && client_->id == id; }
  // "iPhone" when the active client's name says so (in any case), else "iPad"; names the
  // client's virtual displays.
  std::string clientDeviceKind() const;

  // Sending path (HostServerSending.cpp).
  void sendEnvelope(const Envelope& envelope, ConnectionId id);
  void send(const StreamMessage& message, ConnectionId id);
  void sendMessages(const std::vector<StreamMessage>& messages, ConnectionId id);
  void disconnectWithReason(const std::string& reason);
  std::optional<Bytes> sealedDatagram(const StreamMessage& message, ConnectionId id);
  std::shared_ptr<DatagramFlow> flow(ConnectionId id) const;

  HostServices services_;
  const Clock* clock_;
  const DeviceIdentity identity_;
  const crypto::Key32 hostPublic_;
  const std::shared_ptr<PeerTrustStore> trustedClients_;

  // Listening.
  std::unique_ptr<DatagramTransport> listener_;
  std::unique_ptr<ServiceAdvertiser> advertisement_;
  std::uint16_t listeningPort_ = 5960;
  bool accepting_ = false;
  bool tickScheduled_ = false;
  std::uint64_t ticks_ = 0;
  std::uint64_t serverGeneration_ = 0;
  // The machine's facts for waking it over the network, read afresh at every start.
  std::vector<Bytes> hardwareAddresses_;
  bool wakesForNetwork_ = false;

  // Connections, keyed by the id given at admission.
  ConnectionId nextConnectionId_ = 1;
  std::map<ConnectionId, std::shared_ptr<DatagramFlow>> connections_;
  std::map<ConnectionId, HostTime> lastHeard_;
  std::map<ConnectionId, std::shared_ptr<PeerSession>> sessions_;
  // A new handshake on a connection whose session is authorized and proven: it replaces that
  // session only once one of its own sealed datagrams opens, so a cleartext connect from the
  // same address cannot end a working session.
  std::map<ConnectionId, std::shared_ptr<PeerSession>> candidates_;
  std::optional<PendingPairing> pendingPairing_;
  int handshakeBudget_ = maxHandshakeBudget;

  // The active client: its connection may already be forgotten, then nothing reaches it.
  std::optional<ActiveClient> client_;
  std::optional<HostTime> lastReport_;
};

}  // namespace halvorn
