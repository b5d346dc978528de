// The active client, the dispatch of sealed messages from authorized connections, the end of
// a stream and the capture hooks that feed it.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "HalvornHostKit/server/HostServer.h"
#include "server/ErrorText.h"

namespace halvorn {

namespace {

// The printable host without a zone suffix ("fe80::1%eth0" becomes "fe80::1").
std::string withoutZone(const std::string& host) { return host.substr(0, host.find('%')); }

constexpr std::size_t largestCaptureDelays = 1000;
constexpr int restartsBeforeGivingUp = 3;
constexpr HostTime fitFollowUp = millisecondsToHostTime(500);
constexpr double largestWireCoordinate = 65535;

std::uint16_t wireCoordinate(double value) {
  return static_cast<std::uint16_t>(std::clamp(value, 0.0, largestWireCoordinate));
}

}  // namespace

bool HostServer::isAuthorized(ConnectionId id) const {
  auto peer = session(id);
  return peer && peer->authorized;
}

bool HostServer::capturerStandsIn() const {
  const auto& capturer = services_.capturer;
  return capturer && (capturer->stillImage() || !capturer->demoVideos().empty());
}

bool HostServer::inputAllowed() const { return services_.injector && services_.injector->isAllowed(); }

void HostServer::handleMessage(const StreamMessage& message, ConnectionId id) {
  const bool active = isActiveClient(id);
  std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, StreamMessage::Hello>) {
          handleHello(body, id);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Identify>) {
          send(StreamMessage{StreamMessage::Identified{}}, id);
        } else if constexpr (std::is_same_v<Body, StreamMessage::ClipboardAck>) {
          handleClipboardAck(body.transfer);
        } else if (!active) {
          // Everything else is the active client's alone.
        } else if constexpr (std::is_same_v<Body, StreamMessage::Report>) {
          handleClientReport(body);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Input>) {
          handleInput(body.firstSequence, body.events, id);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Clipboard>) {
          handleClipboardPiece(body, id);
        } else if constexpr (std::is_same_v<Body, StreamMessage::SelectDisplay>) {
          handleSelectDisplay(body.id);
        } else if constexpr (std::is_same_v<Body, StreamMessage::AudioEnabled>) {
          audioWanted_ = body.enabled;
        } else if constexpr (std::is_same_v<Body, StreamMessage::Privacy>) {
          handlePrivacy(body.enabled);
        } else if constexpr (std::is_same_v<Body, StreamMessage::TransferOffer> ||
                             std::is_same_v<Body, StreamMessage::TransferData> ||
                             std::is_same_v<Body, StreamMessage::TransferAck> ||
                             std::is_same_v<Body, StreamMessage::TransferCancel>) {
          handleTransferMessage(message);
        } else if constexpr (std::is_same_v<Body, StreamMessage::CursorRequest>) {
          handleCursorRequest(body.id);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Retransmit>) {
          handleRetransmit(body.frame, body.indices, id);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Track>) {
          handleTrack(body.areas);
        } else if constexpr (std::is_same_v<Body, StreamMessage::ReferenceReceived>) {
          if (clientRefreshes_ && encoder_) encoder_->confirmReference(body.frame);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Bye>) {
          stopStreaming("the client disconnected");
        } else if constexpr (std::is_same_v<Body, StreamMessage::FitFrontWindow>) {
          handleFitFrontWindow();
        }
        // The rest flows from host to client and is ignored.
      },
      message.value);
}

void HostServer::handleHello(const StreamMessage::Hello& hello, ConnectionId id) {
  const ScreenSize screen{hello.maxWidth, hello.maxHeight};
  if (screen != clientScreen_) {
    clientScreen_ = screen;
    log("Device screen: " + std::to_string(screen.width) + "\u00d7" + std::to_string(screen.height));
    // A virtual display is remade for the new size, and a demo video restarts to fit.
    if (isActiveClient(id) && capturing_ && services_.capturer &&
        (virtualDisplay_ || !services_.capturer->demoVideos().empty())) {
      restartCapture();
      return;
    }
  }
  if (!isActiveClient(id)) {
    auto target = flow(id);
    if (!target) return;
    becomeActiveClient(id, target);
  }
  maxKbps_ = std::clamp(static_cast<int>(std::min<std::uint32_t>(hello.maxKbps, largestKbps)), minimumKbps,
                        largestKbps);
  clientRefreshes_ = hello.refreshes;
  clientBands_ = hello.bands;
  setClientFrameRate(hello.highRefresh ? 120 : 60);
  lastReport_ = now();
  clientChroma_ = hello.supports444 ? Chroma::yuv444 : Chroma::yuv420;
  if (hello.localCursor == clientDrawsCursor_) {
    if (capturing_) {
      configureEncoder(clientChroma_);
      return;
    }
  } else {
    clientDrawsCursor_ = hello.localCursor;
    lastCursor_.reset();
    if (capturing_) {
      restartCapture();
      return;
    }
  }
  if (startingCapture_) return;
  startingCapture_ = true;
  const Chroma chroma = clientChroma_;
  const std::uint64_t generation = captureGeneration_;
  chainCaptureTask([weak = weak_from_this(), chroma, generation] {
    if (auto server = weak.lock()) server->startCapture(chroma, generation);
  });
}

void HostServer::becomeActiveClient(ConnectionId id, const std::shared_ptr<DatagramFlow>& target) {
  const bool replacing = client_.has_value();
  if (replacing) {
    endTransfers("the connection changed, try again");
    if (services_.injector) services_.injector->releaseAll();
    auto previous = session(client_->id);
    auto current = session(id);
    const bool sameDevice = previous && current && previous->clientStatic == current->clientStatic;
    if (!sameDevice && privacy_) {
      privacy_ = false;
      if (onPrivacyChanged) onPrivacyChanged(false);
    }
    if (client_->flow) client_->flow->cancel();
  }
  client_ = ActiveClient{id, target};
  totalVideoSent_ = 0;
  rate_.startClient();
  newClientNeedsKeyframe_ = true;
  lastKeyframe_.reset();
  lastInputSequence_ = 0;
  resetPasteState();
  pendingPointer_.reset();
  if (encoder_ && encoder_->kbps() > startKbps) encoder_->setBitrate(startKbps);
  log((replacing ? "Client reconnected: " : "Client connected: ") + target->remoteDescription());
  if (onClientChanged) onClientChanged(withoutZone(target->remoteHost()));
  if (services_.awake) services_.awake->setHeld(true);
  sendHostInfo();
}

void HostServer::handleClientReport(const StreamMessage::Report& report) {
  lastReport_ = now();
  if (pausedForSilence_) {
    pausedForSilence_ = false;
    wantsKeyframe_ = true;
    rate_.clearSamples();
    log("The client is responding again: streaming resumed");
    if (latestBuffer_ && sendLatestFrame(latestBuffer_, now())) latestUnsent_ = false;
  }
  handleReport(report);
  if (!client_) return;
  StreamMessage::Pong pong;
  pong.echo = report.clientTime;
  pong.hostTime = now();
  pong.kbps = encoder_ ? static_cast<std::uint32_t>(std::max(encoder_->kbps(), 0)) : 0;
  pong.fps = static_cast<std::uint8_t>(std::min<std::uint64_t>(window_.frames, 255));
  pong.inputAck = lastInputSequence_;
  pong.inputAllowed = capturerStandsIn() || inputAllowed();
  send(StreamMessage{pong}, client_->id);
}

void HostServer::handleSelectDisplay(std::uint32_t id) {
  if (services_.capturer && currentSelection() == id) return;
  selectedDisplay_ = id;
  restartCapture();
}

void HostServer::handlePrivacy(bool enabled) {
  if (enabled == privacy_) return;
  privacy_ = enabled;
  if (onPrivacyChanged) onPrivacyChanged(enabled);
  sendHostInfo();
}

void HostServer::handleTrack(StreamMessage::TrackedArea areas) {
  trackRequestedAt_ = now();
  if (!inputAllowed() || !capturing_) areas = {};
  if (areas.isEmpty() && trackedAreas_.isEmpty()) return;
  trackedAreas_ = areas;
  if (services_.areaTracker && services_.capturer)
    services_.areaTracker->setWanted(areas, services_.capturer->displayID(),
                                     services_.capturer->nativeWidth());
}

void HostServer::handleFitFrontWindow() {
  if (!inputAllowed() || !services_.areaTracker) return;
  // On an X11 desktop the fit is the window manager's maximize request rather than a key
  // chord; the next report after it shows the new frame.
  services_.areaTracker->fitFrontWindow();
  services_.areaTracker->forgetFrontWindowAfter(fitFollowUp);
}

void HostServer::sendArea(StreamMessage::TrackedArea kind, std::optional<AreaTracking::Rect> rect) {
  if (!client_ || trackedAreas_.isEmpty()) return;
  StreamMessage::Area area;
  area.kind = kind;
  if (rect) {
    area.x = wireCoordinate(std::trunc(rect->x));
    area.y = wireCoordinate(std::trunc(rect->y));
    area.width = wireCoordinate(std::round(rect->width));
    area.height = wireCoordinate(std::round(rect->height));
  }
  send(StreamMessage{area}, client_->id);
}

std::string HostServer::clientDeviceKind() const {
  if (client_) {
    if (auto peer = session(client_->id)) {
      std::string name = peer->name;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name.find("iphone") != std::string::npos) return "iPhone";
    }
  }
  return "iPad";
}

void HostServer::stopStreaming(const std::string& reason) {
  log("Streaming stopped: " + reason);
  startCursorMonitor(false);
  if (onClientChanged) onClientChanged(std::nullopt);
  if (services_.injector) services_.injector->releaseAll();
  if (services_.awake) services_.awake->setHeld(false);
  endTransfers(reason);
  clipboard_ = ClipboardTransfer();
  resetPasteState();
  if (!trackedAreas_.isEmpty()) {
    trackedAreas_ = {};
    if (services_.areaTracker && services_.capturer)
      services_.areaTracker->setWanted({}, services_.capturer->displayID(),
                                       services_.capturer->nativeWidth());
  }
  if (privacy_) {
    privacy_ = false;
    if (onPrivacyChanged) onPrivacyChanged(false);
  }
  if (selectedDisplay_ == virtualExtendedSelection || selectedDisplay_ == virtualMirroredSelection)
    selectedDisplay_.reset();
  if (client_ && client_->flow) client_->flow->cancel();
  client_.reset();
  pausedForSilence_ = false;
  encoder_.reset();
  history_.clear();
  pendingRetransmits_.clear();
  paceQueue_.clear();
  paceHead_ = 0;
  wantsRefresh_ = false;
  latestBuffer_.reset();
  capturing_ = false;
  startingCapture_ = false;
  ++captureGeneration_;
  chainCaptureTask([weak = weak_from_this(), capturer = services_.capturer] {
    if (capturer) capturer->stop();
    if (auto server = weak.lock()) server->releaseVirtualScreenAfterStop();
  });
}

void HostServer::installCaptureHooks() {
  const std::weak_ptr<HostServer> weak = weak_from_this();
  if (services_.capturer) {
    auto queue = services_.queue;
    services_.capturer->setOnFrame([weak, queue](PixelBufferRef buffer, HostTime captureTime) {
      queue->post([weak, buffer = std::move(buffer), captureTime] {
        if (auto server = weak.lock()) server->handleCapturedFrame(buffer, captureTime);
      });
    });
    services_.capturer->setOnAudio([weak, queue](std::vector<float> left, std::vector<float> right) {
      queue->post([weak, left = std::move(left), right = std::move(right)] {
        if (auto server = weak.lock()) server->handleCapturedAudio(left, right);
      });
    });
    services_.capturer->setOnStop([weak, queue](std::exception_ptr error) {
      queue->post([weak, text = errorText(error)] {
        if (auto server = weak.lock()) server->captureStopped(text);
      });
    });
  }
  if (services_.areaTracker) {
    auto queue = services_.queue;
    services_.areaTracker->setOnArea(
        [weak, queue](StreamMessage::TrackedArea kind, std::optional<AreaTracking::Rect> rect) {
          queue->post([weak, kind, rect] {
            if (auto server = weak.lock()) server->sendArea(kind, rect);
          });
        });
  }
}

void HostServer::handleCapturedFrame(PixelBufferRef buffer, HostTime captureTime) {
  captureFailures_ = 0;
  const HostTime at = now();
  if (captureTime < at && window_.captureDelays.size() < largestCaptureDelays)
    window_.captureDelays.push_back(static_cast<double>(at - captureTime) / 1e9);
  latestBuffer_ = std::move(buffer);
  lastCaptureAt_ = at;
  refinementsLeft_ = stillRefinements;
  latestUnsent_ = !sendLatestFrame(latestBuffer_, captureTime);
}

void HostServer::handleCapturedAudio(const std::vector<float>& left, const std::vector<float>& right) {
  if (!audioWanted_ || !client_ || !opus_ || !isAuthorized(client_->id)) return;
  for (auto& packet : opus_->encode(left, right)) {
    if (!client_ || !isAuthorized(client_->id)) return;
    ++audioSequence_;
    send(StreamMessage{StreamMessage::Audio{audioSequence_, std::move(packet)}}, client_->id);
  }
}

void HostServer::captureStopped(const std::string& error) {
  log("Capture stopped: " + error);
  if (!client_ || !(capturing_ || startingCapture_)) return;
  if (++captureFailures_ > restartsBeforeGivingUp) {
    captureFailures_ = 0;
    disconnectWithReason("screen capture stopped");
    return;
  }
  restartCapture();
}

}  // namespace halvorn
