// The active client and the dispatch of sealed messages from authorized connections.

#include <algorithm>
#include <cctype>

#include "HalvornHostKit/HostServer.h"

namespace halvorn {

namespace {

// The printable host without a zone suffix ("fe80::1%eth0" becomes "fe80::1").
std::string withoutZone(const std::string& host) { return host.substr(0, host.find('%')); }

}  // namespace

void HostServer::handleMessage(const StreamMessage& message, ConnectionId id) {
  std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, StreamMessage::Hello>) {
          handleHello(body, id);
        } else if constexpr (std::is_same_v<Body, StreamMessage::Bye>) {
          if (isActiveClient(id)) stopStreaming("the client disconnected");
        } else if constexpr (std::is_same_v<Body, StreamMessage::Identify>) {
          send(StreamMessage{StreamMessage::Identified{}}, id);
        }
      },
      message.value);
}

void HostServer::handleHello(const StreamMessage::Hello&, ConnectionId id) {
  if (!isActiveClient(id)) {
    auto target = flow(id);
    if (!target) return;
    const bool replacing = client_.has_value();
    if (replacing) {
      if (services_.injector) services_.injector->releaseAll();
      if (client_->flow) client_->flow->cancel();
    }
    client_ = ActiveClient{id, target};
    log((replacing ? "Client reconnected: " : "Client connected: ") + target->remoteDescription());
    if (onClientChanged) onClientChanged(withoutZone(target->remoteHost()));
    if (services_.awake) services_.awake->setHeld(true);
  }
  lastReport_ = now();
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
  if (onClientChanged) onClientChanged(std::nullopt);
  if (services_.injector) services_.injector->releaseAll();
  if (services_.awake) services_.awake->setHeld(false);
  if (client_ && client_->flow) client_->flow->cancel();
  client_.reset();
}

}  // namespace halvorn
