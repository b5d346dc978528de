// The host server's front door under arbitrary datagrams. The input is a script of steps: raw
// datagrams from a few remotes, and well-formed connects, nonces and sealed messages (with
// fuzzed plaintext) from scripted devices, so that the fuzzer reaches past the handshake; also
// clock moves and answers to the pairing prompt. Checks: the connection table never exceeds
// its cap, and a device hears nothing sealed but a pairing result before it is authorized.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
  Flow(std::string host, std::optional<std::string> local)
      : host_(std::move(host)), local_(std::move(local)) {}
  std::string remoteHost() const override { return host_; }
  std::string remoteDescription() const override { return host_ + ":1"; }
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
  bool cancelled = false;
  std::vector<Bytes> inbox;

 private:
  std::string host_;
  std::optional<std::string> local_;
};

class Transport final : public DatagramTransport {
 public:
  void start() override {}
  void cancel() override {
    for (auto& [key, flow] : flows) flow->cancel();
  }
  std::uint16_t port() const override { return 5960; }
  std::shared_ptr<DatagramFlow> flowTo(const std::string& host, std::uint16_t) override { return flow(host); }

  std::shared_ptr<Flow> flow(const std::string& host) {
    auto& slot = flows[host];
    if (!slot || slot->cancelled) {
      const bool remote = host.starts_with("203.");
      slot = std::make_shared<Flow>(
          host, remote ? std::optional<std::string>("192.168.1.2") : std::optional<std::string>("127.0.0.1"));
      if (onNewFlow) onNewFlow(slot);
    }
    return slot;
  }
  std::map<std::string, std::shared_ptr<Flow>> flows;
};

// A device that speaks the protocol correctly, with what it may hear checked.
struct Device {
  crypto::KeyPair identity = crypto::generateX25519();
  crypto::KeyPair ephemeral = crypto::generateX25519();
  std::optional<Envelope::HostHello> hello;
  std::unique_ptr<SecureChannel> channel;
  bool authorized = false;

  void renew() {
    ephemeral = crypto::generateX25519();
    hello.reset();
    channel.reset();
    authorized = false;
  }
  Bytes connect() const {
    return Envelope{Envelope::Connect{identity.publicKey, ephemeral.publicKey, "fuzz"}}.encoded();
  }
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
        hello = *answer;
        channel = std::make_unique<SecureChannel>(*keys, true);
        authorized = answer->trusted;
      }
    } else if (auto* sealed = std::get_if<Envelope::Sealed>(&envelope->value)) {
      if (!channel) return;
      auto plaintext = channel->open(sealed->bytes, ByteView(Envelope::sealedHeader));
      if (!plaintext) return;
      auto message = StreamMessage::parse(*plaintext);
      if (!message) std::abort();  // the host sends only what parses
      if (auto* result = std::get_if<StreamMessage::PairingResult>(&message->value)) {
        authorized = result->approved;
      } else if (!authorized) {
        std::abort();  // only a pairing result may reach an unauthorized device
      }
    }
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
        if (bytes) flow->onReceive(*bytes);
        break;
      }
      case 1:
        flow->onReceive(device.connect());
        break;
      case 2:
        device.renew();
        flow->onReceive(device.connect());
        break;
      case 3: {  // a pairing nonce, fuzzed
        auto nonce = reader.bytes(16);
        if (!nonce) break;
        Envelope::PairingNonce body;
        std::copy(nonce->begin(), nonce->end(), body.nonce.begin());
        flow->onReceive(Envelope{body}.encoded());
        break;
      }
      case 4: {  // a sealed message with fuzzed plaintext
        auto length = reader.u8();
        if (!length || !device.channel) break;
        auto plaintext = reader.bytes(std::min<std::size_t>(*length, reader.remaining()));
        if (!plaintext) break;
        auto sealed = device.channel->seal(*plaintext, ByteView(Envelope::sealedHeader));
        if (sealed) flow->onReceive(Envelope{Envelope::Sealed{*sealed}}.encoded());
        break;
      }
      case 5: {
        auto seconds = reader.u8();
        queue->advance(secondsToHostTime(seconds.value_or(1)));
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
        transport->flow("127.1.0." + std::to_string(++strangers % 250))->onReceive(stranger.connect());
        break;
      }
      default:
        break;
    }
    queue->runUntilIdle();
    for (std::size_t i = 0; i < remoteCount; ++i) {
      auto found = transport->flows.find(remoteName(i));
      if (found == transport->flows.end()) continue;
      auto& target = found->second;
      for (const auto& datagram : target->inbox) devices[i].hear(datagram);
      target->inbox.clear();
    }
    std::size_t open = 0;
    for (const auto& [key, admitted] : transport->flows) open += admitted && !admitted->cancelled;
    if (open > HostServer::maxConnections) std::abort();
  }
  server->stop();
  queue->runUntilIdle();
  return 0;
}
