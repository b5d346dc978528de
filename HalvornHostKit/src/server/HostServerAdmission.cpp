// The front door: admission, handshake, pairing, proof, pruning, device removal and punching.

#include <algorithm>
#include <utility>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/base/Utf8.h"
#include "HalvornStream/net/LocalAddresses.h"

namespace halvorn {

namespace {

bool sameKey(const Envelope::Key& a, const Envelope::Key& b) {
  return crypto::constantTimeEqual(ByteView(a.data(), a.size()), ByteView(b.data(), b.size()));
}

ByteView keyView(const Envelope::Key& key) { return ByteView(key.data(), key.size()); }

// Orders "heard" times where none is the distant past.
bool heardEarlier(const std::optional<HostTime>& a, const std::optional<HostTime>& b) {
  if (!a) return b.has_value();
  return b && *a < *b;
}

bool longerAgoThan(const std::optional<HostTime>& then, HostTime now, HostTime limit) {
  return !then || (now > *then && now - *then > limit);
}

}  // namespace

std::shared_ptr<PeerSession> HostServer::session(ConnectionId id) const {
  auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

void HostServer::accept(const std::shared_ptr<DatagramFlow>& flow) {
  if (!accepting_ || arriving_.size() >= maxArrivingFlows) {
    flow->cancel();
    return;
  }
  const DatagramFlow* key = flow.get();
  arriving_[key] = flow;
  const std::weak_ptr<HostServer> weak = weak_from_this();
  flow->onReceive = [weak, key](ByteView datagram) {
    if (auto server = weak.lock()) server->arrive(key, datagram);
  };
  flow->onClosed = [weak, key] {
    if (auto server = weak.lock()) {
      server->services_.queue->post([weak, key] {
        if (auto again = weak.lock()) again->arriving_.erase(key);
      });
    }
  };
}

void HostServer::arrive(const DatagramFlow* key, ByteView datagram) {
  auto found = arriving_.find(key);
  if (found == arriving_.end()) return;
  const std::shared_ptr<DatagramFlow> flow = std::move(found->second);
  arriving_.erase(found);
  auto envelope = Envelope::parse(datagram);
  // What is no envelope takes no slot; the transport forgets the flow, and a later datagram
  // from the same remote starts afresh.
  if (!envelope || !accepting_) {
    flow->cancel();
    return;
  }
  if (auto id = admit(flow)) handleEnvelope(*envelope, *id);
}

std::optional<HostServer::ConnectionId> HostServer::evictionVictim() const {
  // Evictable: unproven, not the active client, not the connection of a pending pairing. The
  // victim comes from the source address holding most of them, so a flood pushes out itself;
  // within it (and between sources holding as many) the one heard from least recently goes.
  struct Source {
    std::size_t slots = 0;
    ConnectionId oldest = 0;
    std::optional<HostTime> oldestHeard;
  };
  std::map<std::string, Source> sources;
  for (const auto& [id, admitted] : connections_) {
    if (isActiveClient(id)) continue;
    if (pendingPairing_ && pendingPairing_->connection == id) continue;
    if (auto existing = session(id); existing && existing->isAuthorizedAndProven()) continue;
    auto heard = lastHeard_.find(id);
    std::optional<HostTime> when = heard == lastHeard_.end() ? std::nullopt : std::optional(heard->second);
    Source& source = sources[admitted->remoteHost()];
    if (source.slots++ == 0 || heardEarlier(when, source.oldestHeard)) {
      source.oldest = id;
      source.oldestHeard = when;
    }
  }
  const Source* victim = nullptr;
  for (const auto& [host, source] : sources) {
    if (!victim || source.slots > victim->slots ||
        (source.slots == victim->slots && heardEarlier(source.oldestHeard, victim->oldestHeard))) {
      victim = &source;
    }
  }
  if (!victim) return std::nullopt;
  return victim->oldest;
}

std::optional<HostServer::ConnectionId> HostServer::admit(const std::shared_ptr<DatagramFlow>& flow) {
  if (!accepting_) {
    flow->cancel();
    return std::nullopt;
  }
  if (connections_.size() >= maxConnections) {
    const auto victim = evictionVictim();
    if (!victim) {
      flow->cancel();
      return std::nullopt;
    }
    closeConnection(*victim);
  }
  const ConnectionId id = nextConnectionId_++;
  connections_[id] = flow;
  lastHeard_[id] = now();
  const std::weak_ptr<HostServer> weak = weak_from_this();
  flow->onReceive = [weak, id](ByteView datagram) {
    if (auto server = weak.lock()) server->receive(id, datagram);
  };
  flow->onClosed = [weak, id] {
    if (auto server = weak.lock()) {
      server->services_.queue->post([weak, id] {
        if (auto again = weak.lock()) again->forgetConnection(id);
      });
    }
  };
  return id;
}

bool HostServer::takeHandshakeBudget(ConnectionId id) {
  if (handshakeBudget_ < 1) return false;
  auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  const HostTime at = now();
  auto [budget, added] = sourceBudgets_.try_emplace(found->second->remoteHost(), sourceHandshakeBudget,
                                                    sourceHandshakeInterval, at);
  if (!budget->second.take(at)) return false;
  --handshakeBudget_;
  return true;
}

void HostServer::pruneSourceBudgets() {
  const HostTime at = now();
  std::erase_if(sourceBudgets_, [at](const auto& entry) { return entry.second.isFull(at); });
}

void HostServer::receive(ConnectionId id, ByteView datagram) {
  if (!connections_.contains(id)) return;
  if (auto envelope = Envelope::parse(datagram)) handleEnvelope(*envelope, id);
}

void HostServer::handleEnvelope(const Envelope& envelope, ConnectionId id) {
  if (!accepting_) return;
  lastHeard_[id] = now();
  if (auto* connect = std::get_if<Envelope::Connect>(&envelope.value)) {
    handleConnect(*connect, id);
  } else if (auto* nonce = std::get_if<Envelope::PairingNonce>(&envelope.value)) {
    handlePairingNonce(*nonce, id);
  } else if (auto* sealed = std::get_if<Envelope::Sealed>(&envelope.value)) {
    handleSealed(*sealed, id);
  }
}

void HostServer::handleConnect(const Envelope::Connect& connect, ConnectionId id) {
  auto current = session(id);
  auto candidate = candidates_.find(id);
  // A repeat costs no handshake, but is answered only a few times a second: its source may
  // be spoofed, and the answer is larger than the question.
  for (PeerSession* repeated :
       {current.get(), candidate == candidates_.end() ? nullptr : candidate->second.get()}) {
    if (!repeated || !sameKey(repeated->clientEphemeral, connect.clientEphemeral)) continue;
    if (repeated->helloRepeats.take(now())) sendEnvelope(repeated->hello, id);
    return;
  }
  if (!takeHandshakeBudget(id)) return;

  // A working session stays until the new handshake proves itself (promoteCandidate).
  const bool keepsWorkingSession = current && current->isAuthorizedAndProven();
  if (!keepsWorkingSession) {
    if (isActiveClient(id)) stopStreaming("new handshake on the connection");
    if (pendingPairing_ && pendingPairing_->connection == id) forgetPendingPairing(/*notify=*/true);
  }

  const crypto::KeyPair ephemeral = crypto::generateX25519();
  const auto keys = KeySchedule::derive(keyView(connect.clientStatic), keyView(connect.clientEphemeral),
                                        keyView(hostPublic_), keyView(ephemeral.publicKey),
                                        identity_.privateKey, ephemeral.privateKey, /*isClient=*/false);
  if (!keys) return;

  const bool authorized = trustedClients_->isTrusted(keyView(connect.clientStatic));
  const PairingCode::Nonce hostNonce = PairingCode::randomNonce();
  Envelope::HostHello hello;
  hello.hostStatic = hostPublic_;
  hello.hostEphemeral = ephemeral.publicKey;
  hello.trusted = authorized;
  hello.commitment = PairingCode::commitment(ByteView(hostNonce.data(), hostNonce.size()),
                                             ByteView(keys->transcript.data(), keys->transcript.size()));
  auto fresh = std::make_shared<PeerSession>(connect, *keys, hostNonce, Envelope{hello}, authorized, now(),
                                             now() + handshakeLifetime);

  if (keepsWorkingSession) {
    candidates_[id] = fresh;
  } else {
    candidates_.erase(id);
    sessions_[id] = fresh;
  }
  sendEnvelope(fresh->hello, id);
}

void HostServer::handlePairingNonce(const Envelope::PairingNonce& nonce, ConnectionId id) {
  auto peer = session(id);
  if (!peer) return;
  // Once the host nonce is out, only the handshake's first client nonce counts; a device that
  // wants to try again starts a new handshake.
  if (!peer->admitsClientNonce(nonce.nonce)) return;
  // Reveals, like repeated hellos, go out only a few times a second.
  if (!peer->revealRepeats.take(now())) return;
  sendEnvelope(Envelope{Envelope::PairingReveal{peer->hostNonce}}, id);
  if (peer->trustedAtHandshake && !peer->verdict) {
    // Nothing to ask the user: the device was trusted when this handshake began. Anyone who
    // can spoof its address can send this nonce, so it must not raise a prompt.
    peer->clientNonce = nonce.nonce;
    peer->verdict = true;
  }
  if (peer->verdict) {
    send(StreamMessage{StreamMessage::PairingResult{*peer->verdict}}, id);
    return;
  }
  if (peer->clientNonce) return;
  if (isOnLocalNetwork(id)) {
    peer->clientNonce = nonce.nonce;
    beginPairing(id, peer);
  } else {
    peer->verdict = false;
    send(StreamMessage{StreamMessage::PairingResult{false}}, id);
    log("Pairing refused from the internet: pair on the same network first");
  }
}

bool HostServer::isOnLocalNetwork(ConnectionId id) const {
  auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  // A flow whose local address is unknown cannot show that it is nearby.
  const std::optional<std::string> local = found->second->localHost();
  if (!local) return false;
  return LocalAddresses::isNearbyFlow(found->second->remoteHost(), local);
}

void HostServer::beginPairing(ConnectionId id, const std::shared_ptr<PeerSession>& peer) {
  if (!peer->clientNonce) return;
  const std::string code = PairingCode::code(ByteView(peer->transcript.data(), peer->transcript.size()),
                                             ByteView(peer->clientNonce->data(), peer->clientNonce->size()),
                                             ByteView(peer->hostNonce.data(), peer->hostNonce.size()));
  if (pendingPairing_) {
    if (pendingPairing_->connection == id) return;
    auto other = session(pendingPairing_->connection);
    if (!other || !sameKey(other->clientStatic, peer->clientStatic)) {
      peer->clientNonce.reset();
      return;
    }
    other->clientNonce.reset();
    pendingPairing_.reset();
  }
  pendingPairing_ = PendingPairing{peer->transcript, id, serverGeneration_};
  peer->deadline = now() + pairingPromptLifetime;
  const std::string shown = utf8::shownName(peer->name);
  log("Pairing request from \u201c" + shown + "\u201d \u2014 code " + code);

  const std::weak_ptr<HostServer> weak = weak_from_this();
  const crypto::Digest transcript = peer->transcript;
  const std::uint64_t generation = serverGeneration_;
  if (onPairingRequest) {
    PairingReply reply = [weak, transcript, generation](bool allowed) {
      auto server = weak.lock();
      if (!server) return;
      server->services_.queue->post([weak, transcript, generation, allowed] {
        if (auto again = weak.lock()) again->pairingDecided(transcript, generation, allowed);
      });
    };
    onPairingRequest(shown, code, std::move(reply));
  } else {
    services_.queue->post([weak, transcript, generation] {
      if (auto server = weak.lock()) server->pairingDecided(transcript, generation, false);
    });
  }
}

void HostServer::pairingDecided(const crypto::Digest& transcript, std::uint64_t generation, bool allowed) {
  if (!accepting_ || !pendingPairing_ || pendingPairing_->transcript != transcript ||
      pendingPairing_->generation != generation) {
    return;
  }
  auto requester = session(pendingPairing_->connection);
  if (!requester || requester->transcript != transcript) return;
  pendingPairing_.reset();
  if (!allowed) log("Pairing declined for \u201c" + utf8::shownName(requester->name) + "\u201d");
  const Envelope::Key device = requester->clientStatic;
  for (const auto& [id, peer] : sessions_) {
    if (!sameKey(peer->clientStatic, device)) continue;
    // A decline takes back only what the request would have given: a session that is
    // authorized already (by the trust store or an earlier approval) stays as it is.
    if (!allowed && peer->authorized) continue;
    peer->authorized = allowed;
    peer->verdict = allowed;
    peer->pairingStored = false;
    peer->deadline = now() + proofAfterDecision;
    if (connections_.contains(id)) send(StreamMessage{StreamMessage::PairingResult{allowed}}, id);
  }
}

void HostServer::handleSealed(const Envelope::Sealed& sealed, ConnectionId id) {
  const ByteView header(Envelope::sealedHeader.data(), Envelope::sealedHeader.size());
  auto peer = session(id);
  std::optional<Bytes> plaintext;
  if (peer) plaintext = peer->channel.open(sealed.bytes, header);
  bool provesCandidate = false;
  if (!plaintext) {
    auto candidate = candidates_.find(id);
    if (candidate == candidates_.end()) return;
    plaintext = candidate->second->channel.open(sealed.bytes, header);
    provesCandidate = plaintext.has_value();
  }
  if (!plaintext) return;
  auto message = StreamMessage::parse(*plaintext);
  if (!message) return;
  if (provesCandidate) {
    promoteCandidate(id);
    peer = session(id);
  }
  peer->proven = true;
  peer->lastProven = now();
  if (peer->verdict == true && !peer->pairingStored) {
    // Once per session: a store that cannot be written is not tried again for every datagram.
    if (!trustedClients_->isTrusted(keyView(peer->clientStatic))) completePairing(*peer);
    peer->pairingStored = true;
  }
  if (peer->authorized) {
    if (auto admitted = flow(id)) admitted->setProven(true);
    handleMessage(*message, id);
  }
}

void HostServer::promoteCandidate(ConnectionId id) {
  auto candidate = candidates_.extract(id);
  if (candidate.empty()) return;
  if (isActiveClient(id)) {
    // The stream of the old handshake ends, but the connection carries the new one on.
    client_.reset();
    stopStreaming("new handshake on the connection");
  }
  if (pendingPairing_ && pendingPairing_->connection == id) forgetPendingPairing(/*notify=*/true);
  sessions_[id] = std::move(candidate.mapped());
}

void HostServer::completePairing(const PeerSession& peer) {
  std::string name = peer.name;
  for (const auto& entry : trustedClients_->peers()) {
    if (crypto::constantTimeEqual(entry.publicKey, keyView(peer.clientStatic))) {
      name = entry.name;
      break;
    }
  }
  trustedClients_->trust(keyView(peer.clientStatic), name);
  if (onTrustChanged) onTrustChanged();
  republishInternet();
  log("Paired \u201c" + utf8::shownName(peer.name) + "\u201d");
}

void HostServer::forgetPendingPairing(bool notify) {
  pendingPairing_.reset();
  if (notify && onPairingCancelled) onPairingCancelled();
}

void HostServer::closeConnection(ConnectionId id) {
  auto found = connections_.find(id);
  if (found != connections_.end()) {
    auto admitted = found->second;
    if (isActiveClient(id)) stopStreaming("connection closed");
    admitted->cancel();
  }
  forgetConnection(id);
}

void HostServer::forgetConnection(ConnectionId id) {
  if (pendingPairing_ && pendingPairing_->connection == id) forgetPendingPairing(/*notify=*/true);
  connections_.erase(id);
  lastHeard_.erase(id);
  sessions_.erase(id);
  candidates_.erase(id);
}

void HostServer::pruneIdleConnections() {
  const HostTime at = now();
  std::vector<ConnectionId> ids;
  ids.reserve(connections_.size());
  for (const auto& [id, admitted] : connections_) ids.push_back(id);
  for (ConnectionId id : ids) {
    if (isActiveClient(id)) continue;
    // A new handshake that never proved itself is dropped; the working session stays.
    if (auto candidate = candidates_.find(id);
        candidate != candidates_.end() && at > candidate->second->deadline) {
      candidates_.erase(candidate);
    }
    auto peer = session(id);
    const bool working = peer && peer->isAuthorizedAndProven();
    std::optional<HostTime> reference;
    if (working) {
      reference = peer->lastProven;
    } else if (auto heard = lastHeard_.find(id); heard != lastHeard_.end()) {
      reference = heard->second;
    }
    const bool pairing = pendingPairing_ && pendingPairing_->connection == id;
    const HostTime limit = pairing ? idleLimitWhilePairing : idleLimit;
    if (longerAgoThan(reference, at, limit) || (peer && !working && at > peer->deadline)) closeConnection(id);
  }
}

void HostServer::removeTrustedClient(Bytes publicKey) {
  services_.queue->post([weak = weak_from_this(), key = std::move(publicKey)] {
    if (auto server = weak.lock()) server->removeTrustedClientOnQueue(key);
  });
}

void HostServer::removeTrustedClientOnQueue(const Bytes& publicKey) {
  trustedClients_->remove(publicKey);
  if (onTrustChanged) onTrustChanged();
  republishInternet();
  std::vector<std::shared_ptr<PeerSession>> affected;
  for (auto* table : {&sessions_, &candidates_}) {
    for (const auto& [id, peer] : *table) {
      if (!crypto::constantTimeEqual(keyView(peer->clientStatic), publicKey)) continue;
      if (isActiveClient(id)) disconnectWithReason("device removed");
      affected.push_back(peer);
    }
  }
  for (const auto& peer : affected) {
    peer->authorized = false;
    peer->verdict = false;
  }
  for (const auto& [id, peer] : sessions_) {
    if (!peer->authorized) {
      if (auto admitted = flow(id)) admitted->setProven(false);
    }
  }
}

void HostServer::punch(std::string host, std::uint16_t port) {
  services_.queue->post([weak = weak_from_this(), host = std::move(host), port] {
    if (auto server = weak.lock()) server->punchOnQueue(host, port);
  });
}

void HostServer::punchOnQueue(const std::string& host, std::uint16_t port) {
  if (!accepting_ || !listener_) return;
  std::shared_ptr<DatagramFlow> path = listener_->flowTo(host, port);
  if (!path) return;
  // The socket layer hands out one flow per remote; one that is already admitted stays as it is.
  const bool admitted = std::any_of(connections_.begin(), connections_.end(),
                                    [&](const auto& entry) { return entry.second == path; });
  if (!admitted) admit(path);
  const std::weak_ptr<DatagramFlow> weakPath = path;
  for (HostTime delay : punchDelays) {
    services_.queue->postAfter(delay, [weakPath] {
      static constexpr std::uint8_t probe[] = {0x00};
      if (auto target = weakPath.lock()) target->send(ByteView(probe, sizeof probe));
    });
  }
}

}  // namespace halvorn
