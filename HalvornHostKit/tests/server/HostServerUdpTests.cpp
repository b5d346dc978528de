// labels: threaded
// The host server on real loopback UDP, on its own serial queue, against scripted devices.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornHostKit/server/UdpDatagramTransport.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "support/LoopbackPeer.h"
#include "support/ScriptedClient.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
using testing::envelopeKind;
using testing::LoopbackPeer;
using testing::ScriptedClient;

// A device: its protocol state and its socket.
struct Device {
  Device(std::uint16_t hostPort, std::string name, const std::string& source)
      : client(std::move(name)), peer(hostPort, source.c_str()) {}
  ScriptedClient client;
  LoopbackPeer peer;
  Bytes hello;  // the host's answer to the latest handshake
};

class HostOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    HostServices services;
    services.queue = queue;
    services.transport = makeUdpDatagramTransport;
    server = HostServer::make(DeviceIdentity::generate(), trust, services);
    server->onLog = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      logs.push_back(line);
      changed.notify_all();
    };
    server->onPairingRequest = [this](const std::string&, const std::string& code,
                                      HostServer::PairingReply reply) {
      if (holdReplies) {
        std::lock_guard lock(mutex);
        codes.push_back(code);
        held.push_back(std::move(reply));
        changed.notify_all();
        return;
      }
      // The user answers from another thread.
      std::thread([this, code, reply = std::move(reply)] {
        {
          std::lock_guard lock(mutex);
          codes.push_back(code);
        }
        reply(approve);
      }).detach();
    };
    server->onPairingCancelled = [this] { ++pairingCancelled; };
    server->start(0, "Loopback Computer");
    const std::string prefix = "Listening on UDP port ";
    ASSERT_TRUE(logs.front().starts_with(prefix));
    port = static_cast<std::uint16_t>(std::stoi(logs.front().substr(prefix.size())));
  }

  void TearDown() override {
    server->stop();
    queue->runSync([] {});
  }

  // A device at `source`; each address of 127.0.0.0/8 is a source of its own.
  std::unique_ptr<Device> device(std::string name = "Loopback iPad",
                                 const std::string& source = "127.0.0.1") {
    return std::make_unique<Device>(port, std::move(name), source);
  }
  static std::string loopbackAddress(std::size_t index) {
    return "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(1 + index % 250);
  }

  // Connects; the answer must be a hostHello that derives.
  void handshake(Device& d) {
    d.peer.send(d.client.connect());
    auto hello = d.peer.receive();
    ASSERT_TRUE(hello);
    ASSERT_TRUE(d.client.acceptHello(*hello));
    d.hello = *hello;
  }

  // The next datagram that opens under the device's keys.
  std::optional<StreamMessage> nextMessage(Device& d) {
    for (;;) {
      auto datagram = d.peer.receive();
      if (!datagram) return std::nullopt;
      if (auto message = d.client.open(*datagram)) return message;
    }
  }

  // Whether `identify` is answered. The repeated connect behind it answers in any case, after
  // anything `identify` caused, so a missing answer needs no waiting.
  bool isDispatched(Device& d) {
    d.peer.send(d.client.seal(StreamMessage{StreamMessage::Identify{}}));
    d.peer.send(d.client.connect());
    for (;;) {
      auto datagram = d.peer.receive();
      if (!datagram) return false;
      if (envelopeKind(*datagram) == Envelope::Kind::hostHello) return false;
      auto message = d.client.open(*datagram);
      if (message && std::holds_alternative<StreamMessage::Identified>(message->value)) {
        d.peer.receive();  // the hello behind it
        return true;
      }
    }
  }

  bool waitForLine(const std::string& line) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s,
                            [&] { return std::find(logs.begin(), logs.end(), line) != logs.end(); });
  }

  std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("halvorn.host");
  std::shared_ptr<MemoryTrustStore> trust = std::make_shared<MemoryTrustStore>();
  std::shared_ptr<HostServer> server;
  std::uint16_t port = 0;
  bool approve = true;
  // Replies wait in `held` until the test gives them.
  bool holdReplies = false;
  std::vector<HostServer::PairingReply> held;
  std::atomic<int> pairingCancelled{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> logs;
  std::vector<std::string> codes;
};

TEST_F(HostOnLoopback, TrustedDeviceConnectsAndReconnects) {
  auto first = device();
  trust->trust(first->client.publicKeyView(), "Loopback iPad");
  handshake(*first);
  EXPECT_TRUE(first->client.hostTrustsUs());
  EXPECT_TRUE(isDispatched(*first));

  // The same device from a new socket, with a new handshake.
  auto again = device();
  again->client = std::move(first->client);
  again->client.newHandshake();
  handshake(*again);
  EXPECT_TRUE(again->client.hostTrustsUs());
  EXPECT_TRUE(isDispatched(*again));
}

TEST_F(HostOnLoopback, PairingEndsWithTheUsersAnswer) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "approved" : "declined");
    approve = answer;
    auto d = device();
    handshake(*d);
    EXPECT_FALSE(d->client.hostTrustsUs());
    d->peer.send(d->client.pairingNonce());
    auto reveal = d->peer.receive();
    ASSERT_TRUE(reveal);
    ASSERT_TRUE(d->client.acceptReveal(*reveal));
    auto result = nextMessage(*d);
    ASSERT_TRUE(result);
    auto* pairing = std::get_if<StreamMessage::PairingResult>(&result->value);
    ASSERT_TRUE(pairing);
    EXPECT_EQ(pairing->approved, answer);
    {
      std::lock_guard lock(mutex);
      ASSERT_FALSE(codes.empty());
      EXPECT_EQ(codes.back(), *d->client.code());
    }
    EXPECT_EQ(isDispatched(*d), answer);
    EXPECT_EQ(trust->isTrusted(d->client.publicKeyView()), answer);
  }
}

TEST_F(HostOnLoopback, SecondClientNonceAfterTheRevealIsRefused) {
  approve = false;
  auto d = device();
  handshake(*d);
  d->peer.send(d->client.pairingNonce());
  auto reveal = d->peer.receive();
  ASSERT_TRUE(reveal);
  ASSERT_TRUE(d->client.acceptReveal(*reveal));
  ASSERT_TRUE(nextMessage(*d));  // the verdict

  d->peer.send(d->client.pairingNonce(PairingCode::randomNonce()));
  d->peer.send(d->client.connect());
  auto next = d->peer.receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(envelopeKind(*next), Envelope::Kind::hostHello);
}

TEST_F(HostOnLoopback, RepeatedConnectIsAnsweredWithTheSameBytes) {
  auto d = device();
  std::vector<Bytes> answers;
  for (int i = 0; i < 3; ++i) {
    d->peer.send(d->client.connect());
    auto answer = d->peer.receive();
    ASSERT_TRUE(answer);
    answers.push_back(*answer);
  }
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], answers[0]);
}

TEST_F(HostOnLoopback, HandshakeBurstIsCutAtTheBudget) {
  auto marker = device();
  handshake(*marker);
  // From a few addresses, none past its own budget: only the server's budget counts.
  std::vector<std::unique_ptr<Device>> burst;
  const auto began = std::chrono::steady_clock::now();
  constexpr int sources = 7;
  constexpr int sent = sources * HostServer::sourceHandshakeBudget;
  for (std::size_t i = 0; i < sources; ++i) burst.push_back(device("Loopback iPad", loopbackAddress(i + 1)));
  for (int round = 0; round < HostServer::sourceHandshakeBudget; ++round) {
    for (auto& d : burst) {
      d->client.newHandshake();
      d->peer.send(d->client.connect());
    }
  }
  // The marker's repeated connect is answered after the whole burst was handled.
  marker->peer.send(marker->client.connect());
  ASSERT_TRUE(marker->peer.receive());
  const auto elapsed = std::chrono::steady_clock::now() - began;
  int answered = 0;
  for (auto& d : burst) {
    while (d->peer.receive(0ms)) ++answered;
  }
  // The marker took one unit; each tick that passed gave two back.
  const int ticks = static_cast<int>(elapsed / 100ms) + 1;
  EXPECT_GE(answered, HostServer::maxHandshakeBudget - 1);
  EXPECT_LE(answered, HostServer::maxHandshakeBudget + HostServer::handshakeRefillPerTick * ticks);
  if (elapsed < 100ms) {
    EXPECT_LT(answered, sent);
  }
}

TEST_F(HostOnLoopback, SeventeenthConnectionEvictsTheLeastRecentlyHeard) {
  std::vector<std::unique_ptr<Device>> devices;
  for (std::size_t i = 0; i < HostServer::maxConnections; ++i) {
    devices.push_back(device("Loopback iPad", loopbackAddress(i)));
    handshake(*devices.back());
    std::this_thread::sleep_for(2ms);  // distinct arrival times
  }
  auto newcomer = device("Loopback iPad", loopbackAddress(HostServer::maxConnections));
  handshake(*newcomer);
  // The first device lost its session: its connect is a new handshake with a new answer.
  auto& first = *devices.front();
  first.peer.send(first.client.connect());
  auto answer = first.peer.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(envelopeKind(*answer), Envelope::Kind::hostHello);
  EXPECT_NE(*answer, first.hello);
  // Coming back, the first pushed out the second; the third still has its own session.
  auto& third = *devices[2];
  third.peer.send(third.client.connect());
  auto kept = third.peer.receive();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, third.hello);
}

TEST_F(HostOnLoopback, ActiveClientGetsThreeByesAndRemovalEndsItsSession) {
  auto d = device();
  trust->trust(d->client.publicKeyView(), "Loopback iPad");
  handshake(*d);
  d->peer.send(d->client.seal(StreamMessage{StreamMessage::Hello{}}));
  ASSERT_TRUE(isDispatched(*d));
  server->removeTrustedClient(Bytes(d->client.publicKey().begin(), d->client.publicKey().end()));
  for (int i = 0; i < HostServer::byeRepeats; ++i) {
    auto message = nextMessage(*d);
    ASSERT_TRUE(message);
    EXPECT_TRUE(std::holds_alternative<StreamMessage::Bye>(message->value));
  }
  EXPECT_TRUE(waitForLine("Streaming stopped: device removed"));
  EXPECT_FALSE(trust->isTrusted(d->client.publicKeyView()));
  EXPECT_FALSE(isDispatched(*d));
}

// Sends `datagram` from the same address and port as `d`: what anyone on the path can do.
void spoofFrom(const Device& d, ByteView datagram) {
  (void)::send(d.peer.socket(), datagram.data(), datagram.size(), 0);
}

TEST_F(HostOnLoopback, SpoofedPairingNonceFromTheActiveClientsAddressNeverPrompts) {
  approve = false;  // a prompt the user declines would end the stream
  auto d = device();
  trust->trust(d->client.publicKeyView(), "Loopback iPad");
  handshake(*d);
  d->peer.send(d->client.seal(StreamMessage{StreamMessage::Hello{}}));
  ASSERT_TRUE(isDispatched(*d));
  ScriptedClient attacker;
  spoofFrom(*d, attacker.pairingNonce());
  ASSERT_TRUE(isDispatched(*d));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& line) { return line.starts_with("Pairing request from"); }),
              0);
  }
  EXPECT_TRUE(isDispatched(*d));
}

// A flood of handshakes from one address, through one port or a thousand, while a trusted
// device at another address reconnects: it is answered within a second.
TEST_F(HostOnLoopback, FloodFromOneSourceLeavesAnotherSourceAnswered) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &files);
  for (std::size_t ports : {std::size_t(1), std::size_t(1000)}) {
    SCOPED_TRACE(std::to_string(ports) + " ports");
    std::vector<std::unique_ptr<LoopbackPeer>> flooders;
    for (std::size_t i = 0; i < ports; ++i) flooders.push_back(std::make_unique<LoopbackPeer>(port));
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      ScriptedClient junk;
      for (std::size_t i = 0; flooding; ++i) {
        junk.newHandshake();
        flooders[i % ports]->send(junk.connect());
        if (i % 4 == 0) std::this_thread::sleep_for(1ms);  // about 4000 a second
      }
    });
    std::this_thread::sleep_for(300ms);
    auto trusted = device("Loopback iPad", "127.0.0.2");
    trust->trust(trusted->client.publicKeyView(), "Loopback iPad");
    const auto began = std::chrono::steady_clock::now();
    std::optional<Bytes> hello;
    // Resent every 0.3 s, as a device does.
    while (!hello && std::chrono::steady_clock::now() - began < 3s) {
      trusted->peer.send(trusted->client.connect());
      hello = trusted->peer.receive(300ms);
    }
    const auto waited = std::chrono::steady_clock::now() - began;
    flooding = false;
    flood.join();
    ASSERT_TRUE(hello);
    EXPECT_TRUE(trusted->client.acceptHello(*hello));
    EXPECT_TRUE(trusted->client.hostTrustsUs());
    EXPECT_LT(waited, 1s);
  }
}

// Junk and newcomers from many ports while the user looks at a pairing prompt: the prompt
// stands and the device being paired hears the answer.
TEST_F(HostOnLoopback, FloodDuringAPairingLeavesThePromptStanding) {
  holdReplies = true;
  auto d = device("Loopback iPad", "127.0.0.2");
  handshake(*d);
  d->peer.send(d->client.pairingNonce());
  auto reveal = d->peer.receive();
  ASSERT_TRUE(reveal);
  ASSERT_TRUE(d->client.acceptReveal(*reveal));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !held.empty(); }));
  }
  std::vector<std::unique_ptr<Device>> flooders;
  for (std::size_t i = 0; i < 2 * HostServer::maxConnections; ++i) {
    flooders.push_back(device("Flood", loopbackAddress(10 + i)));
    const Bytes junk{0x00};
    flooders.back()->peer.send(junk);
    flooders.back()->peer.send(flooders.back()->client.connect());
  }
  // Everything above was handled once the device's repeated connect is answered.
  d->peer.send(d->client.connect());
  ASSERT_TRUE(d->peer.receive());
  EXPECT_EQ(pairingCancelled.load(), 0);
  HostServer::PairingReply reply;
  {
    std::lock_guard lock(mutex);
    reply = held.front();
  }
  reply(true);
  auto result = nextMessage(*d);
  ASSERT_TRUE(result);
  auto* pairing = std::get_if<StreamMessage::PairingResult>(&result->value);
  ASSERT_TRUE(pairing);
  EXPECT_TRUE(pairing->approved);
}

// 2000 repeats in about a second are answered a few times, not a thousand.
TEST_F(HostOnLoopback, RepeatsAreNotReflectedAtTheirRate) {
  holdReplies = true;
  auto d = device();
  handshake(*d);
  struct Repeat {
    const char* what;
    Bytes datagram;
    Envelope::Kind answer;
  };
  const Repeat repeats[] = {{"connect", d->client.connect(), Envelope::Kind::hostHello},
                            {"nonce", d->client.pairingNonce(), Envelope::Kind::pairingReveal}};
  for (const auto& repeat : repeats) {
    SCOPED_TRACE(repeat.what);
    std::this_thread::sleep_for(1s);  // a full allowance
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
      spoofFrom(*d, repeat.datagram);
      if (i % 2 == 0) std::this_thread::sleep_for(1ms);
    }
    // The marker is answered after every repeat was handled.
    auto marker = device("Marker", "127.0.0.3");
    handshake(*marker);
    const auto elapsed = std::chrono::steady_clock::now() - began;
    std::size_t answered = 0;
    while (auto datagram = d->peer.receive(0ms)) answered += envelopeKind(*datagram) == repeat.answer;
    const auto quarters = static_cast<std::size_t>(elapsed / 250ms) + 1;
    EXPECT_GE(answered, static_cast<std::size_t>(PeerSession::repeatedAnswerBurst));
    EXPECT_LE(answered, PeerSession::repeatedAnswerBurst + quarters);
  }
}

}  // namespace
}  // namespace halvorn
