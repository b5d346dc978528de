// labels: threaded
// The host server on real loopback UDP, on its own serial queue, against scripted devices.

#include <gtest/gtest.h>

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
      // The user answers from another thread.
      std::thread([this, code, reply = std::move(reply)] {
        {
          std::lock_guard lock(mutex);
          codes.push_back(code);
        }
        reply(approve);
      }).detach();
    };
    server->start(0, "Loopback Mac");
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

}  // namespace
}  // namespace halvorn
