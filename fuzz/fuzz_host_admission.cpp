// The host server's front door under arbitrary datagrams. The input is a script of steps: raw
// datagrams from a few remotes, and well-formed connects, nonces and sealed messages (with
// fuzzed plaintext) from scripted devices, so that the fuzzer reaches past the handshake; also
// clock moves and answers to the pairing prompt; also datagrams, connects and nonces from
// source addresses and ports the fuzzer draws, some spoofing the active client's. Checks: the
// connection table never exceeds its cap, a device hears nothing sealed but a pairing result
// before it is authorized, and a trusted device that streams (proven, the active client) is
// never evicted and never loses its authorization to anything sent in the clear.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/base/ByteReader.h"
#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/security/KeySchedule.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "HalvornStream/security/PairingCode.h"
#include "HalvornStream/security/SecureChannel.h"

namespace {

using namespace halvorn;

class Flow final : public DatagramFlow {
 public:
  Flow(std::string host, std::uint16_t port, std::optional<std::string> local)
      : host_(std::move(host)), port_(port), local_(std::move(local)) {}
  std::string remoteHost() const override { return host_; }
  std::string remoteDescription() const override { return host_ + ":" + std::to_string(port_); }
  std::optional<std::string> localHost() const override { return local_; }
  void send(ByteView datagram) override {
    if (!cancelled) inbox.emplace_back(datagram.begin(), datagram.end());
  }
  void send(std::span<const Bytes> datagrams) override {
    for (const auto& datagram : datagrams) send(ByteView(datagram));
  }
  void cancel() override {
    if (cancelled) return;
    cancelled = true;
    if (onClosed) onClosed();
  }
  // A datagram from the remote; a flow without one is not admitted yet.
  void deliver(ByteView datagram) {
    delivered = true;
    if (onReceive) onReceive(datagram);
  }
  bool cancelled = false;
  bool delivered = false;
  std::vector<Bytes> inbox;

 private:
  std::string host_;
  std::uint16_t port_;
  std::optional<std::string> local_;
};

class Transport final : public DatagramTransport {
 public:
  void start() override {}
  void cancel() override {
    for (auto& [key, flow] : flows) flow->cancel();
  }
  std::uint16_t port() const override { return 5960; }
  std::shared_ptr<DatagramFlow> flowTo(const std::string& host, std::uint16_t port) override {
    return flow(host, port);
  }

  // The flow of `host`:`port`, announced when new as a socket layer would on its first datagram.
  std::shared_ptr<Flow> flow(const std::string& host, std::uint16_t port = 1) {
    auto& slot = flows[{host, port}];
    if (!slot || slot->cancelled) {
      const bool remote = host.starts_with("203.");
      slot = std::make_shared<Flow>(
          host, port,
          remote ? std::optional<std::string>("192.168.1.2") : std::optional<std::string>("127.0.0.1"));
      if (onNewFlow) onNewFlow(slot);
    }
    return slot;
  }
  std::map<std::pair<std::string, std::uint16_t>, std::shared_ptr<Flow>> flows;
};

// A device that speaks the protocol correctly, with what it may hear checked.
struct Device {
  crypto::KeyPair identity = crypto::generateX25519();
  crypto::KeyPair ephemeral = crypto::generateX25519();
  std::optional<Envelope::HostHello> hello;
  std::unique_ptr<SecureChannel> channel;
  bool authorized = false;

  // Keeps the identity and replaces the ephemeral pair, so the server meets the same device in a
  // new handshake. Channel and authorization are dropped until a new hello arrives.
  void renew() {
    ephemeral = crypto::generateX25519();
    hello.reset();
    channel.reset();
    authorized = false;
  }
  Bytes connect() const {
    return Envelope{Envelope::Connect{identity.publicKey, ephemeral.publicKey, "fuzz"}}.encoded();
  }
  // Follows the handshake from the device's side: a hello yields keys and a channel, and sealed
  // data is opened with that channel and checked against the authorization known so far. Datagrams
  // that do not parse or open are skipped.
  void hear(const Bytes& datagram) {
    auto envelope = Envelope::parse(datagram);
    if (!envelope) return;
    if (auto* answer = std::get_if<Envelope::HostHello>(&envelope->value)) {
      auto keys = KeySchedule::derive(crypto::view(identity.publicKey), crypto::view(ephemeral.publicKey),
                                      crypto::view(answer->hostStatic), crypto::view(answer->hostEphemeral),
                                      identity.privateKey, ephemeral.privateKey, true);
      if (!keys) return;
      // A repeated connect may be answered again; a new handshake starts a new channel.
      if (!hello || !(*hello == *answer)) {
        // An identical answer leaves the channel alone, as rebuilding it would throw away its
        // state in mid-conversation.
        hello = *answer;
        channel = std::make_unique<SecureChannel>(*keys, true);
        // A device the host already trusts may hear everything at once; others wait for an
        // approving pairing result.
        authorized = answer->trusted;
      }
    } else if (auto* sealed = std::get_if<Envelope::Sealed>(&envelope->value)) {
      if (!channel) return;
      auto plaintext = channel->open(sealed->bytes, ByteView(Envelope::sealedHeader));
      if (!plaintext) return;
      auto message = StreamMessage::parse(*plaintext);
      if (!message) std::abort();  // the host sends only what parses
      if (auto* result = std::get_if<StreamMessage::PairingResult>(&message->value)) {
        // Works both ways: a refusal withdraws an authorization given earlier.
        authorized = result->approved;
      } else if (!authorized) {
        std::abort();  // only a pairing result may reach an unauthorized device
      }
    }
  }
};

// A source the fuzzer draws: an IPv4 or IPv6 address of few enough values that sources repeat,
// and a port.
std::optional<std::pair<std::string, std::uint16_t>> drawnSource(ByteReader& reader) {
  auto address = reader.u16();
  auto port = reader.u16();
  if (!address || !port) return std::nullopt;
  const unsigned a = *address >> 8;
  const unsigned b = *address & 0xFF;
  std::string host = (a & 1) ? "fd00::" + std::to_string(a % 7) + ":" + std::to_string(b % 5)
                             : "10.0." + std::to_string(a % 7) + "." + std::to_string(b % 5);
  return std::make_pair(std::move(host), *port);
}

// A trusted device that streams, to be kept whatever comes in the clear.
struct ActiveClient {
  static constexpr const char* host = "127.0.0.200";
  static constexpr std::uint16_t port = 5000;
  Device device;

  Bytes sealed(const StreamMessage& message) {
    auto bytes = device.channel->seal(message.encoded(), ByteView(Envelope::sealedHeader));
    if (!bytes) std::abort();
    return Envelope{Envelope::Sealed{*bytes}}.encoded();
  }
  // Whether a sealed `identify` is answered: the session is there and authorized.
  bool isDispatched(Transport& transport, ManualQueue& queue) {
    auto flow = transport.flow(host, port);
    flow->inbox.clear();
    flow->deliver(sealed(StreamMessage{StreamMessage::Identify{}}));
    queue.runUntilIdle();
    for (const auto& datagram : flow->inbox) {
      auto envelope = Envelope::parse(datagram);
      auto* body = envelope ? std::get_if<Envelope::Sealed>(&envelope->value) : nullptr;
      if (!body) continue;
      auto plaintext = device.channel->open(body->bytes, ByteView(Envelope::sealedHeader));
      auto message = plaintext ? StreamMessage::parse(*plaintext) : std::nullopt;
      if (message && std::holds_alternative<StreamMessage::Identified>(message->value)) return true;
    }
    return false;
  }
};

// Fifteen nearby remotes and one from the internet.
constexpr std::size_t remoteCount = 16;
std::string remoteName(std::size_t index) {
  return index == remoteCount - 1 ? "203.0.113.9" : "127.0.0." + std::to_string(index + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto queue = std::make_shared<ManualQueue>();
  auto trust = std::make_shared<MemoryTrustStore>();
  Transport* transport = nullptr;
  HostServices services;
  services.queue = queue;
  services.transport = [&transport](std::uint16_t, Queue&) {
    auto made = std::make_unique<Transport>();
    transport = made.get();
    return made;
  };
  auto server = HostServer::make(DeviceIdentity::generate(), trust, services);
  std::vector<HostServer::PairingReply> replies;
  server->onPairingRequest = [&replies](const std::string&, const std::string&,
                                        HostServer::PairingReply reply) {
    replies.push_back(std::move(reply));
  };
  server->start(5960, "fuzz");
  queue->runUntilIdle();

  ActiveClient active;
  trust->trust(crypto::view(active.device.identity.publicKey), "streaming");
  {
    auto flow = transport->flow(ActiveClient::host, ActiveClient::port);
    flow->deliver(active.device.connect());
    queue->runUntilIdle();
    for (const auto& datagram : flow->inbox) active.device.hear(datagram);
    if (!active.device.channel || !active.device.authorized) std::abort();
    flow->deliver(active.sealed(StreamMessage{StreamMessage::Hello{}}));
    queue->runUntilIdle();
    if (!active.isDispatched(*transport, *queue)) std::abort();
  }

  const auto activeFlow = transport->flow(ActiveClient::host, ActiveClient::port);
  Device devices[remoteCount];
  ByteReader reader(ByteView(data, size));
  int steps = 0;
  int strangers = 0;
  while (auto op = reader.u8()) {
    if (++steps > 200) break;
    const std::size_t who = (*op >> 4) % remoteCount;
    Device& device = devices[who];
    auto flow = transport->flow(remoteName(who));
    switch (*op & 0x0F) {
      case 0: {  // a raw datagram
        auto length = reader.u8();
        if (!length) break;
        auto bytes = reader.bytes(std::min<std::size_t>(*length, reader.remaining()));
        if (bytes) flow->deliver(*bytes);
        break;
      }
      case 1:
        flow->deliver(device.connect());
        break;
      case 2:
        device.renew();
        flow->deliver(device.connect());
        break;
      case 3: {  // a pairing nonce, fuzzed
        auto nonce = reader.bytes(16);
        if (!nonce) break;
        Envelope::PairingNonce body;
        std::copy(nonce->begin(), nonce->end(), body.nonce.begin());
        flow->deliver(Envelope{body}.encoded());
        break;
      }
      case 4: {  // a sealed message with fuzzed plaintext
        auto length = reader.u8();
        if (!length || !device.channel) break;
        auto plaintext = reader.bytes(std::min<std::size_t>(*length, reader.remaining()));
        if (!plaintext) break;
        auto sealed = device.channel->seal(*plaintext, ByteView(Envelope::sealedHeader));
        if (sealed) flow->deliver(Envelope{Envelope::Sealed{*sealed}}.encoded());
        break;
      }
      case 5: {  // time passes while the active client reports, as a streaming device does
        auto seconds = reader.u8();
        const HostTime until = queue->now() + secondsToHostTime(seconds.value_or(1));
        while (queue->now() < until) {
          transport->flow(ActiveClient::host, ActiveClient::port)
              ->deliver(active.sealed(StreamMessage{StreamMessage::Report{}}));
          queue->advance(std::min<HostTime>(millisecondsToHostTime(500), until - queue->now()));
        }
        break;
      }
      case 6:
        if (!replies.empty()) replies.front()(true);
        break;
      case 7:
        if (!replies.empty()) replies.back()(false);
        break;
      case 8:
        trust->trust(crypto::view(device.identity.publicKey), "trusted");
        break;
      case 9:
        server->removeTrustedClient(
            Bytes(device.identity.publicKey.begin(), device.identity.publicKey.end()));
        break;
      case 10:
        server->punch(remoteName(who), 7000);
        break;
      case 11: {  // a connect from a remote never seen before, to fill the table
        Device stranger;
        transport->flow("127.1.0." + std::to_string(++strangers % 250))->deliver(stranger.connect());
        break;
      }
      case 12: {  // a raw datagram from a drawn source
        auto source = drawnSource(reader);
        auto length = reader.u8();
        if (!source || !length) break;
        auto bytes = reader.bytes(std::min<std::size_t>(*length, reader.remaining()));
        if (bytes) transport->flow(source->first, source->second)->deliver(*bytes);
        break;
      }
      case 13: {  // a connect from a drawn source, with the device's key or the active one's
        auto source = drawnSource(reader);
        if (!source) break;
        Device stranger;
        if (source->second & 1) stranger.identity.publicKey = active.device.identity.publicKey;
        transport->flow(source->first, source->second)->deliver(stranger.connect());
        break;
      }
      case 14: {  // spoofed from the active client: a connect, a nonce or raw bytes
        auto kind = reader.u8();
        auto length = reader.u8();
        if (!kind || !length) break;
        auto bytes = reader.bytes(std::min<std::size_t>(*length, reader.remaining()));
        if (!bytes) break;
        auto spoofed = transport->flow(ActiveClient::host, ActiveClient::port);
        Device spoofer;
        if (*kind & 1) spoofer.identity.publicKey = active.device.identity.publicKey;
        switch (*kind % 3) {
          case 0:
            spoofed->deliver(spoofer.connect());
            break;
          case 1: {
            Envelope::PairingNonce body;
            std::copy_n(bytes->begin(), std::min(bytes->size(), body.nonce.size()), body.nonce.begin());
            spoofed->deliver(Envelope{body}.encoded());
            break;
          }
          default:
            spoofed->deliver(*bytes);
            break;
        }
        break;
      }
      default:
        break;
    }
    queue->runUntilIdle();
    for (std::size_t i = 0; i < remoteCount; ++i) {
      auto found = transport->flows.find({remoteName(i), 1});
      if (found == transport->flows.end()) continue;
      auto& target = found->second;
      for (const auto& datagram : target->inbox) devices[i].hear(datagram);
      target->inbox.clear();
    }
    std::size_t open = 0;
    for (const auto& [key, admitted] : transport->flows) open += admitted->delivered && !admitted->cancelled;
    if (open > HostServer::maxConnections) std::abort();
    if (transport->flow(ActiveClient::host, ActiveClient::port) != activeFlow) std::abort();  // evicted
    if (!active.isDispatched(*transport, *queue)) std::abort();
  }
  server->stop();
  queue->runUntilIdle();
  return 0;
}
