#include "HalvornStream/client/StreamClient.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/net/UdpError.h"
#include "HalvornStream/security/KeySchedule.h"
#include "HalvornStream/security/SecureStore.h"
#include "HalvornStream/security/SecureTrustStore.h"

namespace halvorn {

const std::string StreamClient::sessionEndedMessage = "the computer ended the session";
const std::string StreamClient::codesMismatchMessage = "the codes don't match: pairing canceled";
const std::string StreamClient::verificationFailedMessage =
    "pairing verification failed (possible interference on the network)";
const std::string StreamClient::pairingDeclinedMessage = "pairing declined on the computer";
const std::string StreamClient::notRespondingMessage = "the computer isn't responding";
const std::string StreamClient::notExpectedMacMessage = "not the expected computer";
const std::string StreamClient::sharingOffMessage = "the computer isn't accepting connections (sharing is off)";
const std::string StreamClient::sessionClosedMessage = "session closed";
const std::string StreamClient::notConnectedMessage = "not connected";

namespace {
constexpr std::uint8_t refusedPairingDeclined = 1;
constexpr int maxScreenSide = 65535;
std::uint16_t clampSide(int side) { return static_cast<std::uint16_t>(std::clamp(side, 0, maxScreenSide)); }

// The remote host without an interface scope ("fe80::1%eth0" → "fe80::1").
std::string addressWithoutScope(const UdpEndpoint& endpoint) {
  std::string host = endpoint.host();
  if (const auto percent = host.find('%'); percent != std::string::npos) host.erase(percent);
  return host;
}
}  // namespace

bool StreamClient::isPairingFailure(const std::string& reason) {
  return reason == codesMismatchMessage || reason == verificationFailedMessage ||
         reason == pairingDeclinedMessage;
}

std::shared_ptr<StreamClient> StreamClient::create(Options options, std::shared_ptr<Queue> queue) {
  if (!options.identity) {
    options.identity = SecureStore().identity(SecureStore::clientIdentityAccount);
    if (!options.identity) throw std::runtime_error("the device's identity can't be read");
  }
  if (!options.trustedHosts) {
    options.trustedHosts = std::make_shared<SecureTrustStore>(std::string(SecureStore::trustedHostsAccount));
  }
  if (!queue) queue = std::make_shared<SerialQueue>("halvorn.stream.client");
  auto client = std::shared_ptr<StreamClient>(new StreamClient(std::move(options), std::move(queue)));
  // Made before anything runs and never replaced, so hostTimeForLocal may read it from any thread.
  client->video_ = client->makeVideo();
  client->installTransferHooks();
  return client;
}

std::optional<std::uint64_t> StreamClient::hostTimeForLocal(std::uint64_t local) const {
  return video_->hostTimeForLocal(local);
}

StreamClient::StreamClient(Options options, std::shared_ptr<Queue> queue)
    : options_(std::move(options)),
      identity_(*options_.identity),
      queue_(std::move(queue)),
      ephemeral_(crypto::generateX25519()),
      clientNonce_(PairingCode::randomNonce()),
      lastTick_(queue_->now()),
      lastHostMessage_(queue_->now()),
      screenWidth_(clampSide(options_.screenWidth)),
      screenHeight_(clampSide(options_.screenHeight)),
      supports444_(options_.supports444) {}

StreamClient::~StreamClient() {
  if (connection_) connection_->cancel();
}

void StreamClient::start() {
  onQueue([](StreamClient& self) { self.startOnQueue(); });
}

void StreamClient::stop() {
  onQueue([](StreamClient& self) { self.stopOnQueue(); });
}

std::shared_ptr<ClientVideo> StreamClient::makeVideo() {
  ClientVideo::Options videoOptions;
  videoOptions.probeOnly = options_.probeOnly;
  auto video = ClientVideo::make(queue_, videoOptions);
  std::weak_ptr<StreamClient> weak = weak_from_this();
  video->onSend = [weak](const StreamMessage& message) {
    if (auto self = weak.lock()) self->sendMessage(message);
  };
  video->onFrame = [weak](const EncodedFrame& frame) {
    auto self = weak.lock();
    if (!self) return;
    self->deliveredAnyFrame_ = true;
    if (self->onFrame) self->onFrame(frame);
  };
  video->onStatistics = [weak](const StreamStatistics& statistics) {
    auto self = weak.lock();
    if (self && self->onStatistics) self->onStatistics(statistics);
  };
  return video;
}

void StreamClient::endVideo() {
  if (video_) video_->stop();
}

void StreamClient::startOnQueue() {
  if (started_) return;  // one session per client
  started_ = true;
  running_ = true;
  lastTick_ = queue_->now();
  try {
    connection_ = std::make_unique<UdpClientSocket>(options_.endpoint, *queue_, options_.localPort);
  } catch (const UdpError& error) {
    failed(error.description());
    return;
  }
  std::weak_ptr<StreamClient> weak = weak_from_this();
  connection_->onReceive = [weak](ByteView datagram) {
    if (auto self = weak.lock()) self->receive(datagram);
  };
  connection_->onFailed = [weak](const std::string& description) {
    if (auto self = weak.lock()) self->failed(description);
  };
  connection_->start();
  sendConnect();
  tick();
}

void StreamClient::stopOnQueue() {
  started_ = true;  // a stopped client never starts
  if (!running_) return;
  if (phase_ == Phase::ready) sendMessage({StreamMessage::Bye{}});
  running_ = false;
  endVideo();
  if (connection_) connection_->cancel();
  transfers_->cancelAll(sessionClosedMessage);
}

void StreamClient::failed(const std::string& description) {
  // The socket is gone for good; the session ends with the system's text.
  endSession("network: " + description);
}

void StreamClient::endSession(const std::string& reason) {
  if (!running_) return;
  running_ = false;
  endVideo();
  if (connection_) connection_->cancel();
  transfers_->cancelAll(reason);
  if (onDisconnect) onDisconnect(reason);
}

void StreamClient::sendEnvelope(const Envelope& envelope) {
  if (connection_) connection_->send(envelope.encoded());
}

void StreamClient::sendMessage(const StreamMessage& message) {
  if (!channel_) return;
  auto sealed = channel_->seal(message.encoded(), Envelope::sealedHeader);
  if (!sealed) return;  // the channel's counters are spent
  sendEnvelope({Envelope::Sealed{std::move(*sealed)}});
}

void StreamClient::sendMessages(const std::vector<StreamMessage>& messages) {
  if (!channel_ || !connection_) return;
  std::vector<Bytes> datagrams;
  datagrams.reserve(messages.size());
  for (const auto& message : messages) {
    auto sealed = channel_->seal(message.encoded(), Envelope::sealedHeader);
    if (!sealed) break;
    datagrams.push_back(Envelope{Envelope::Sealed{std::move(*sealed)}}.encoded());
  }
  connection_->send(std::span<const Bytes>(datagrams));
}

void StreamClient::sendConnect() {
  lastHandshakeSend_ = queue_->now();
  switch (phase_) {
    case Phase::connecting:
      sendEnvelope({Envelope::Connect{identity_.publicKey(), ephemeral_.publicKey, options_.deviceName}});
      break;
    case Phase::pairing:
      sendEnvelope({Envelope::PairingNonce{clientNonce_}});
      break;
    case Phase::ready:
      break;
  }
}

void StreamClient::heardFromHost() {
  lastHostMessage_ = queue_->now();
  stalled_ = false;
}

void StreamClient::receive(ByteView datagram) {
  if (!running_) return;
  auto envelope = Envelope::parse(datagram);
  if (!envelope) return;
  if (auto* sealed = std::get_if<Envelope::Sealed>(&envelope->value)) {
    handleSealed(*sealed);  // counts as hearing from the host only when it opens
    return;
  }
  // Cleartext envelopes belong to the handshake. Once the session is authenticated they
  // neither keep it alive nor end it: anyone on the path could forge them.
  if (phase_ == Phase::ready) return;
  heardFromHost();
  if (auto* hello = std::get_if<Envelope::HostHello>(&envelope->value)) {
    handleHostHello(*hello);
  } else if (auto* reveal = std::get_if<Envelope::PairingReveal>(&envelope->value)) {
    handlePairingReveal(*reveal);
  } else if (auto* refused = std::get_if<Envelope::Refused>(&envelope->value)) {
    handleRefused(*refused);
  }
}

void StreamClient::handleHostHello(const Envelope::HostHello& hello) {
  if (phase_ != Phase::connecting) return;
  const crypto::Key32 clientStatic = identity_.publicKey();
  const auto keys =
      KeySchedule::derive(clientStatic, ephemeral_.publicKey, hello.hostStatic, hello.hostEphemeral,
                          identity_.privateKey, ephemeral_.privateKey, true);
  if (!keys) return;  // unusable host keys: keep repeating `connect`
  channel_ = std::make_unique<SecureChannel>(*keys, true);
  hostStatic_ = Bytes(hello.hostStatic.begin(), hello.hostStatic.end());
  transcript_ = keys->transcript;
  commitment_ = hello.commitment;

  const std::optional<std::string> address = addressWithoutScope(connection_->remote());
  bool keyMatches = true;
  if (options_.expectedHostKey && *options_.expectedHostKey != *hostStatic_) {
    if (!options_.mayPairAgain) {
      endSession(notExpectedMacMessage);
      return;
    }
    keyMatches = false;
  }
  if (onHostReached) onHostReached(address, keyMatches);
  if (!running_) return;  // the callback may have stopped the client

  const bool trusted = hello.trusted && options_.trustedHosts->isTrusted(*hostStatic_) && keyMatches;
  if (options_.probeOnly) {
    if (!trusted) {
      endSession(notExpectedMacMessage);
      return;
    }
    phase_ = Phase::ready;
    sendMessage({StreamMessage::Identify{}});
    return;
  }
  if (trusted) {
    phase_ = Phase::ready;
    sendHello();
  } else {
    phase_ = Phase::pairing;
    sendConnect();
  }
}

void StreamClient::handlePairingReveal(const Envelope::PairingReveal& reveal) {
  if (phase_ != Phase::pairing || pairingCodeShown_ || !transcript_ || !commitment_) return;
  const auto expected = PairingCode::commitment(reveal.nonce, *transcript_);
  if (!crypto::constantTimeEqual(expected, *commitment_)) {
    endSession(verificationFailedMessage);
    return;
  }
  pairingCodeShown_ = true;
  if (onPairingCode) onPairingCode(PairingCode::code(*transcript_, clientNonce_, reveal.nonce));
}

void StreamClient::handleRefused(const Envelope::Refused& refused) {
  // The host of this system answers with a sealed `pairingResult` once keys exist; a refusal
  // in the clear then cannot be told from a forgery.
  if (channel_) return;
  endSession(refused.reason == refusedPairingDeclined ? pairingDeclinedMessage : sharingOffMessage);
}

void StreamClient::handleSealed(const Envelope::Sealed& sealed) {
  if (!channel_) return;
  const auto plaintext = channel_->open(sealed.bytes, Envelope::sealedHeader);
  if (!plaintext) return;
  const auto message = StreamMessage::parse(*plaintext);
  if (!message) return;
  heardFromHost();
  if (!identityConfirmed_ && hostStatic_) {
    identityConfirmed_ = true;
    if (phase_ == Phase::ready && onHostIdentity) onHostIdentity(*hostStatic_);
    if (!running_) return;
  }
  if (phase_ == Phase::ready) {
    handleMessage(*message);
  } else if (auto* result = std::get_if<StreamMessage::PairingResult>(&message->value)) {
    handlePairingResult(result->approved);
  }
}

void StreamClient::confirmPairing(bool codesMatch) {
  onQueue([codesMatch](StreamClient& self) {
    if (!self.running_ || self.phase_ != Phase::pairing || !self.pairingCodeShown_) return;
    self.localConfirmed_ = codesMatch;
    if (codesMatch) {
      self.finishPairing();
    } else {
      if (self.onPairingFinished) self.onPairingFinished(false);
      self.endSession(codesMismatchMessage);
    }
  });
}

void StreamClient::handlePairingResult(bool approved) {
  if (phase_ != Phase::pairing || !pairingCodeShown_) return;
  if (approved) {
    hostApproved_ = true;
    finishPairing();
  } else {
    if (onPairingFinished) onPairingFinished(false);
    endSession(pairingDeclinedMessage);
  }
}

void StreamClient::finishPairing() {
  // Completes on whichever of the user's confirmation and the host's approval comes second.
  if (phase_ != Phase::pairing || !hostApproved_ || localConfirmed_ != true || !hostStatic_) return;
  options_.trustedHosts->trust(*hostStatic_, options_.hostLabel);
  phase_ = Phase::ready;
  if (onHostIdentity) onHostIdentity(*hostStatic_);
  if (onPairingFinished) onPairingFinished(true);
  if (running_) sendHello();
}

void StreamClient::sendHello() {
  StreamMessage::Hello hello;
  hello.clientTime = queue_->now();
  hello.maxWidth = screenWidth_;
  hello.maxHeight = screenHeight_;
  hello.supports444 = supports444_;
  hello.maxKbps = options_.maxKbps;
  hello.localCursor = options_.drawsCursor;
  hello.refreshes = true;
  hello.bands = true;
  hello.highRefresh = options_.highRefresh;
  sendMessage({hello});
  sendMessage({StreamMessage::AudioEnabled{audioEnabled_}});
  if (privacy_) sendMessage({StreamMessage::Privacy{*privacy_}});
}

void StreamClient::handleMessage(const StreamMessage& message) {
  std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, VideoPacket>) {
          video_->video(body);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Config>) {
          video_->config(body.kbps);
          if (onConfig) onConfig(body.width, body.height, body.chroma);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Pong>) {
          if (!inputAllowed_ || *inputAllowed_ != body.inputAllowed) {
            inputAllowed_ = body.inputAllowed;
            if (onInputAvailability) onInputAvailability(body.inputAllowed);
          }
          video_->pong(body);
          inputAcknowledged(body.inputAck);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Bye>) {
          endSession(sessionEndedMessage);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Displays>) {
          if (onDisplays) onDisplays(body.displays, body.current);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Audio>) {
          if (onAudio) onAudio(body.sequence, body.packet);
        } else if constexpr (std::is_same_v<Body, HostInfo>) {
          {
            std::lock_guard lock(inputNumbering_);
            pasteSupport_ = body.pastes;
          }
          if (onHostInfo) onHostInfo(body);
        } else if constexpr (std::is_same_v<Body, StreamMessage::ClipboardAck>) {
          clipboard_.acknowledged(body.transfer);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Cursor>) {
          if (options_.drawsCursor) handleCursor(body);
        } else if constexpr (std::is_same_v<Body, StreamMessage::CursorShape>) {
          if (!options_.drawsCursor) return;
          auto shape = cursorShapes_.add(body.id, body.hotX, body.hotY, body.index, body.count, body.bytes);
          if (shape && onCursorShape) onCursorShape(body.id, shape->hotX, shape->hotY, shape->png);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Clipboard>) {
          handleClipboard(body);
        } else if constexpr (std::is_same_v<Body, StreamMessage::TransferOffer> ||
                             std::is_same_v<Body, StreamMessage::TransferData> ||
                             std::is_same_v<Body, StreamMessage::TransferAck> ||
                             std::is_same_v<Body, StreamMessage::TransferCancel>) {
          transfers_->handle(message);
          ensureTransfersTicking();
        } else if constexpr (std::is_same_v<Body, StreamMessage::Area>) {
          if (trackedAreas_.isEmpty()) return;
          std::optional<Rect> rect;
          if (body.width != 0 && body.height != 0)
            rect = Rect{double(body.x), double(body.y), double(body.width), double(body.height)};
          if (onArea) onArea(body.kind, rect);
        }
        // Everything else is the host's to receive, or has no meaning for the client.
      },
      message.value);
}

void StreamClient::handleCursor(const StreamMessage::Cursor& cursor) {
  if (cursor.serial) {
    // A duplicate or an older cursor: the wrapping difference is not positive.
    if (lastCursorSerial_ && static_cast<std::int32_t>(*cursor.serial - *lastCursorSerial_) <= 0) return;
    lastCursorSerial_ = cursor.serial;
  }
  if (cursor.visible && cursorShapes_.shouldRequest(cursor.id, queue_->now()))
    sendMessage({StreamMessage::CursorRequest{cursor.id}});
  if (onCursor) onCursor(cursor.id, cursor.x, cursor.y, cursor.visible, cursor.inputApplied);
}

void StreamClient::tick() {
  if (!running_) return;
  const HostTime now = queue_->now();
  // A gap means the device slept or the queue was held up: no instant time-out on waking.
  if (now - lastTick_ > sleepGap) lastHostMessage_ = now;
  lastTick_ = now;

  const HostTime silence = now - lastHostMessage_;
  if (phase_ == Phase::ready) {
    if (silence > sessionSilenceLimit) {
      endSession(notRespondingMessage);
      return;
    }
    if (silence > stallSilence && !stalled_) {
      stalled_ = true;
      if (onStall) onStall();
      if (!running_) return;
    }
  } else if (silence > handshakeSilenceLimit) {
    endSession(notRespondingMessage);
    return;
  }

  const bool handshakeDue = !lastHandshakeSend_ || now - *lastHandshakeSend_ > handshakeResendInterval;
  if (options_.probeOnly) {
    if (phase_ == Phase::ready && !identityConfirmed_) sendMessage({StreamMessage::Identify{}});
    if (phase_ == Phase::connecting && handshakeDue) sendConnect();
  } else if (phase_ == Phase::ready) {
    sessionTick(now);
  } else if (handshakeDue) {
    sendConnect();
  }
  if (!running_) return;

  queue_->postAfter(tickInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
}

void StreamClient::sessionTick(HostTime now) {
  video_->tick();
  if (!running_) return;
  if (!deliveredAnyFrame_) sendHello();
  flushInput();
  if (++sessionTicks_ % ticksPerClipboardResend == 0)
    for (auto& piece : clipboard_.pending(now)) sendMessage(StreamMessage{piece});
  if (!trackedAreas_.isEmpty() && (!lastTrackRequest_ || now - *lastTrackRequest_ > trackRepeatInterval)) {
    lastTrackRequest_ = now;
    sendMessage({StreamMessage::Track{trackedAreas_}});
  }
}

void StreamClient::selectDisplay(std::uint32_t id) {
  onQueue([id](StreamClient& self) { self.sendMessage({StreamMessage::SelectDisplay{id}}); });
}

void StreamClient::setScreenSize(int width, int height) {
  onQueue([width, height](StreamClient& self) {
    const auto w = clampSide(width), h = clampSide(height);
    if (w == self.screenWidth_ && h == self.screenHeight_) return;
    self.screenWidth_ = w;
    self.screenHeight_ = h;
    if (self.phase_ == Phase::ready) self.sendHello();
  });
}

void StreamClient::setPrivacy(bool enabled) {
  onQueue([enabled](StreamClient& self) {
    self.privacy_ = enabled;
    if (self.phase_ == Phase::ready) self.sendMessage({StreamMessage::Privacy{enabled}});
  });
}

void StreamClient::setAudioEnabled(bool enabled) {
  onQueue([enabled](StreamClient& self) {
    self.audioEnabled_ = enabled;
    if (self.phase_ == Phase::ready) self.sendMessage({StreamMessage::AudioEnabled{enabled}});
  });
}

void StreamClient::track(StreamMessage::TrackedArea areas) {
  onQueue([areas](StreamClient& self) {
    if (areas == self.trackedAreas_) return;
    self.trackedAreas_ = areas;
    if (!areas.isEmpty()) self.lastTrackRequest_ = self.queue_->now();
    if (self.phase_ == Phase::ready) self.sendMessage({StreamMessage::Track{areas}});
  });
}

void StreamClient::fitFrontWindow() {
  onQueue([](StreamClient& self) {
    if (self.phase_ == Phase::ready) self.sendMessage({StreamMessage::FitFrontWindow{}});
  });
}

void StreamClient::confirmDecoded(const EncodedFrame& frame) {
  if (!frame.isReference) return;
  onQueue([number = frame.number](StreamClient& self) {
    if (self.running_ && self.phase_ == Phase::ready)
      self.sendMessage({StreamMessage::ReferenceReceived{number}});
  });
}

void StreamClient::restart(bool supports444) {
  onQueue([supports444](StreamClient& self) {
    self.supports444_ = supports444;
    if (self.video_) self.video_->restart();
    self.deliveredAnyFrame_ = false;
    self.lastCursorSerial_.reset();
    if (self.phase_ == Phase::ready) self.sendHello();
  });
}

}  // namespace halvorn
