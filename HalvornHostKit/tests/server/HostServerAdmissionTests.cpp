// Admission, handshake, pairing, deadlines and the sending rules of the host server, on a
// manual queue with a transport driven by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "support/FakeTransport.h"
#include "support/HostFakes.h"
#include "support/ScriptedClient.h"

namespace halvorn {

// Reaches into the server for what the wire cannot show.
struct HostServerProbe {
  static int budget(const HostServer& server) { return server.handshakeBudget_; }
  static std::size_t connections(const HostServer& server) { return server.connections_.size(); }
  static std::string clientDeviceKind(const HostServer& server) { return server.clientDeviceKind(); }
  static void send(HostServer& server, const StreamMessage& message,
                   const std::shared_ptr<DatagramFlow>& flow) {
    for (const auto& [id, admitted] : server.connections_) {
      if (admitted == flow) server.send(message, id);
    }
  }
};

namespace {

using testing::envelopeKind;
using testing::FakeFlow;
using testing::FakeTransport;
using testing::ScriptedClient;

constexpr HostTime oneSecond = secondsToHostTime(1);

// A trust list in memory that counts the server's lookups.
class CountingTrustStore final : public PeerTrustStore {
 public:
  bool isTrusted(ByteView publicKey) const override {
    ++reads;
    return list.isTrusted(publicKey);
  }
  bool trust(ByteView publicKey, const std::string& name) override { return list.trust(publicKey, name); }
  bool remove(ByteView publicKey) override { return list.remove(publicKey); }
  bool rename(ByteView publicKey, const std::string& to) override { return list.rename(publicKey, to); }
  std::vector<TrustedPeer> peers() const override {
    ++reads;
    return list.peers();
  }

  mutable int reads = 0;

 private:
  MemoryTrustStore list;
};

struct PairingPrompt {
  std::string name;
  std::string code;
  HostServer::PairingReply reply;
};

class HostAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    HostServices services;
    services.queue = queue;
    services.injector = injector;
    services.awake = awake;
    services.transport = [this](std::uint16_t port, Queue& on) -> std::unique_ptr<DatagramTransport> {
      if (portTaken) throw std::runtime_error("Can\u2019t open port 5960: Address already in use");
      auto made = std::make_unique<FakeTransport>(port, on);
      transport = made.get();
      return made;
    };
    server = HostServer::make(DeviceIdentity::generate(), trust, services);
    server->onLog = [this](const std::string& line) { logs.push_back(line); };
    server->onPairingRequest = [this](const std::string& name, const std::string& code,
                                      HostServer::PairingReply reply) {
      prompts.push_back({name, code, std::move(reply)});
    };
    server->onPairingCancelled = [this] { ++pairingCancelled; };
    server->onTrustChanged = [this] { ++trustChanges; };
    server->onClientChanged = [this](const std::optional<std::string>& host) { clients.push_back(host); };
    server->start(5960, "Test Computer");
    queue->runUntilIdle();
  }

  // Each port stands for a device of its own, at an address of its own, so that the budget of
  // one source address does not limit the devices of a test.
  static std::string hostOf(std::uint16_t port) {
    return "127.0." + std::to_string(port >> 8) + "." + std::to_string(port & 0xFF);
  }

  // One datagram from hostOf(`port`):`port`; returns what the server sent back on that flow.
  std::vector<Bytes> exchange(std::uint16_t port, ByteView datagram) {
    return exchange(hostOf(port), port, datagram);
  }
  std::vector<Bytes> exchange(const std::string& host, std::uint16_t port, ByteView datagram) {
    auto flow = transport->receive(host, port, datagram);
    queue->runUntilIdle();
    return flow->take();
  }

  std::shared_ptr<FakeFlow> flowOf(std::uint16_t port) { return transport->latest(hostOf(port), port); }

  // Connects and derives the keys; the host's answer must be one hostHello.
  void handshake(ScriptedClient& client, std::uint16_t port) {
    auto answers = exchange(port, client.connect());
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(client.acceptHello(answers[0]));
  }

  // A trusted device that connected and sent `hello`: the active client.
  void becomeActive(ScriptedClient& client, std::uint16_t port) {
    trust->trust(client.publicKeyView(), client.name());
    handshake(client, port);
    ASSERT_TRUE(client.hostTrustsUs());
    exchange(port, client.seal(StreamMessage{StreamMessage::Hello{}}));
    ASSERT_TRUE(clients.back().has_value());
  }

  // Lets `duration` pass while the active client reports every half second, as a streaming
  // client does (silence would end its stream).
  void keepReporting(ScriptedClient& client, std::uint16_t port, HostTime duration) {
    const HostTime step = millisecondsToHostTime(500);
    for (HostTime passed = 0; passed < duration; passed += step) {
      exchange(port, client.seal(StreamMessage{StreamMessage::Report{}}));
      queue->advance(std::min(step, duration - passed));
    }
  }

  // Sends `identify` and tells whether `identified` came back.
  bool isDispatched(ScriptedClient& client, std::uint16_t port) {
    for (const auto& answer : exchange(port, client.seal(StreamMessage{StreamMessage::Identify{}}))) {
      auto message = client.open(answer);
      if (message && std::holds_alternative<StreamMessage::Identified>(message->value)) return true;
    }
    return false;
  }

  // Asks to pair: the nonce goes out, the reveal must come back and check out.
  void askToPair(ScriptedClient& client, std::uint16_t port) {
    auto answers = exchange(port, client.pairingNonce());
    ASSERT_FALSE(answers.empty());
    ASSERT_TRUE(client.acceptReveal(answers[0]));
  }

  // The pairing results that `client` can open among `datagrams`.
  std::vector<bool> pairingResults(ScriptedClient& client, const std::vector<Bytes>& datagrams) {
    std::vector<bool> results;
    for (const auto& datagram : datagrams) {
      auto message = client.open(datagram);
      if (!message) continue;
      if (auto* result = std::get_if<StreamMessage::PairingResult>(&message->value))
        results.push_back(result->approved);
    }
    return results;
  }

  int countLines(const std::string& prefix) const {
    return static_cast<int>(std::count_if(logs.begin(), logs.end(),
                                          [&](const std::string& line) { return line.starts_with(prefix); }));
  }

  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  std::shared_ptr<CountingTrustStore> trust = std::make_shared<CountingTrustStore>();
  std::shared_ptr<testing::RecordingInjector> injector = std::make_shared<testing::RecordingInjector>();
  std::shared_ptr<testing::RecordingAwake> awake = std::make_shared<testing::RecordingAwake>();
  FakeTransport* transport = nullptr;
  std::shared_ptr<HostServer> server;
  std::vector<std::string> logs;
  std::vector<PairingPrompt> prompts;
  std::vector<std::optional<std::string>> clients;
  int pairingCancelled = 0;
  int trustChanges = 0;
  bool portTaken = false;
};

TEST_F(HostAdmission, TrustedDeviceIsAnsweredAndDispatched) {
  ScriptedClient device;
  trust->trust(device.publicKeyView(), device.name());
  handshake(device, 40000);
  EXPECT_TRUE(device.hostTrustsUs());
  EXPECT_TRUE(isDispatched(device, 40000));
  EXPECT_EQ(logs.front(), "Listening on UDP port 5960 as \u201cTest Computer\u201d");
}

TEST_F(HostAdmission, StartThatCannotOpenThePortChangesNothing) {
  ScriptedClient device;
  trust->trust(device.publicKeyView(), device.name());
  handshake(device, 40000);
  portTaken = true;
  EXPECT_THROW(server->start(5960, "Test Computer"), std::runtime_error);
  queue->runUntilIdle();
  EXPECT_EQ(countLines("Listening on UDP port"), 1);
  EXPECT_TRUE(isDispatched(device, 40000));
}

TEST_F(HostAdmission, RepeatedConnectGetsTheStoredHelloAndCostsNothing) {
  ScriptedClient device;
  auto first = exchange(40000, device.connect());
  auto second = exchange(40000, device.connect());
  auto third = exchange(40000, device.connect());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(third, first);
  EXPECT_EQ(HostServerProbe::budget(*server), HostServer::maxHandshakeBudget - 1);
}

TEST_F(HostAdmission, BudgetDrainsAndRefillsOnTheTick) {
  // Every device at an address of its own: only the server's budget counts.
  std::uint16_t port = 40000;
  int answered = 0;
  for (int i = 0; i < 25; ++i) {
    ScriptedClient device;
    answered += static_cast<int>(exchange(port++, device.connect()).size());
  }
  EXPECT_EQ(answered, HostServer::maxHandshakeBudget);

  queue->advance(HostServer::tickInterval);
  answered = 0;
  for (int i = 0; i < 5; ++i) {
    ScriptedClient device;
    answered += static_cast<int>(exchange(port++, device.connect()).size());
  }
  EXPECT_EQ(answered, HostServer::handshakeRefillPerTick);

  queue->advance(2 * oneSecond);
  EXPECT_EQ(HostServerProbe::budget(*server), HostServer::maxHandshakeBudget);
}

TEST_F(HostAdmission, OneSourceAddressSpendsOnlyItsOwnBudget) {
  struct Flood {
    const char* what;
    std::string host;
    bool newPortEachTime;
  };
  for (const Flood& flood : {Flood{"one port", "10.9.0.1", false}, Flood{"many ports", "10.9.0.2", true}}) {
    SCOPED_TRACE(flood.what);
    ScriptedClient device;
    int answered = 0;
    for (std::uint16_t i = 0; i < 25; ++i) {
      device.newHandshake();
      const std::uint16_t port = flood.newPortEachTime ? static_cast<std::uint16_t>(50000 + i) : 50000;
      answered += static_cast<int>(exchange(flood.host, port, device.connect()).size());
    }
    EXPECT_EQ(answered, HostServer::sourceHandshakeBudget);
    // Another address is answered at once; the flooding one again a quarter second later.
    ScriptedClient other;
    EXPECT_EQ(exchange("10.9.1.1", 50000, other.connect()).size(), 1u);
    other.newHandshake();
    queue->advance(HostServer::sourceHandshakeInterval);
    device.newHandshake();
    EXPECT_EQ(exchange(flood.host, 50000, device.connect()).size(), 1u);
    device.newHandshake();
    EXPECT_TRUE(exchange(flood.host, 50000, device.connect()).empty());
    queue->advance(oneSecond);
  }
}

TEST_F(HostAdmission, FullTableEvictsTheLeastRecentlyHeardUnprovenConnection) {
  std::vector<ScriptedClient> devices(HostServer::maxConnections);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    handshake(devices[i], static_cast<std::uint16_t>(41000 + i));
    queue->advance(millisecondsToHostTime(10));
  }
  // The first one speaks again, so the second is now heard from least recently.
  exchange(41000, devices[0].connect());
  ScriptedClient newcomer;
  auto answers = exchange(42000, newcomer.connect());
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_TRUE(flowOf(41001)->isCancelled());
  EXPECT_FALSE(flowOf(41000)->isCancelled());
  EXPECT_EQ(HostServerProbe::connections(*server), HostServer::maxConnections);
}

TEST_F(HostAdmission, FullTableOfWorkingSessionsTurnsTheNewcomerAway) {
  ScriptedClient active;
  becomeActive(active, 41000);
  std::vector<ScriptedClient> devices(HostServer::maxConnections - 1);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto port = static_cast<std::uint16_t>(41001 + i);
    trust->trust(devices[i].publicKeyView(), "device");
    handshake(devices[i], port);
    ASSERT_TRUE(isDispatched(devices[i], port));
  }
  ScriptedClient newcomer;
  auto newcomerFlow = transport->receive(hostOf(42000), 42000, newcomer.connect());
  queue->runUntilIdle();
  EXPECT_TRUE(newcomerFlow->isCancelled());
  EXPECT_TRUE(newcomerFlow->take().empty());
  EXPECT_EQ(HostServerProbe::connections(*server), HostServer::maxConnections);
  EXPECT_TRUE(isDispatched(devices[0], 41001));
}

TEST_F(HostAdmission, ApprovedPairingShowsEqualCodesAndTrustsOnFirstSealedMessage) {
  ScriptedClient device("Anna’s iPad");
  handshake(device, 40000);
  EXPECT_FALSE(device.hostTrustsUs());
  askToPair(device, 40000);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].name, "Anna’s iPad");
  EXPECT_EQ(prompts[0].code, *device.code());
  EXPECT_EQ(countLines("Pairing request from \u201cAnna’s iPad\u201d \u2014 code " + *device.code()), 1);

  prompts[0].reply(true);
  queue->runUntilIdle();
  EXPECT_EQ(pairingResults(device, flowOf(40000)->take()), std::vector<bool>{true});
  EXPECT_FALSE(trust->isTrusted(device.publicKeyView()));

  EXPECT_TRUE(isDispatched(device, 40000));
  EXPECT_TRUE(trust->isTrusted(device.publicKeyView()));
  EXPECT_EQ(trustChanges, 1);
  EXPECT_EQ(countLines("Paired \u201cAnna’s iPad\u201d"), 1);

  // A second reply changes nothing.
  prompts[0].reply(false);
  queue->runUntilIdle();
  EXPECT_TRUE(isDispatched(device, 40000));
}

TEST_F(HostAdmission, DeclinedPairingIsAnsweredAndNothingIsDispatched) {
  ScriptedClient device;
  handshake(device, 40000);
  askToPair(device, 40000);
  ASSERT_EQ(prompts.size(), 1u);
  prompts[0].reply(false);
  queue->runUntilIdle();
  EXPECT_EQ(pairingResults(device, flowOf(40000)->take()), std::vector<bool>{false});
  EXPECT_EQ(countLines("Pairing declined for"), 1);
  EXPECT_FALSE(isDispatched(device, 40000));
  EXPECT_FALSE(trust->isTrusted(device.publicKeyView()));

  // Asking again on the same handshake repeats the verdict without a prompt.
  auto again = exchange(40000, device.pairingNonce());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(envelopeKind(again[0]), Envelope::Kind::pairingReveal);
  EXPECT_EQ(pairingResults(device, {again[1]}), std::vector<bool>{false});
  EXPECT_EQ(prompts.size(), 1u);
}

TEST_F(HostAdmission, WithoutDecisionCallbackPairingIsDeclined) {
  server->onPairingRequest = nullptr;
  ScriptedClient device;
  handshake(device, 40000);
  auto answers = exchange(40000, device.pairingNonce());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(device.acceptReveal(answers[0]));
  EXPECT_EQ(pairingResults(device, {answers[1]}), std::vector<bool>{false});
}

TEST_F(HostAdmission, OnceTheHostNonceIsOutNoOtherClientNonceIsTaken) {
  ScriptedClient device;
  handshake(device, 40000);
  askToPair(device, 40000);
  ASSERT_EQ(prompts.size(), 1u);

  PairingCode::Nonce other = PairingCode::randomNonce();
  EXPECT_TRUE(exchange(40000, device.pairingNonce(other)).empty());
  // The same nonce again (its reveal was lost) is answered with the same reveal.
  auto repeat = exchange(40000, device.pairingNonce());
  ASSERT_EQ(repeat.size(), 1u);
  EXPECT_TRUE(device.acceptReveal(repeat[0]));
  EXPECT_EQ(prompts.size(), 1u);

  // Declined: still no second nonce on this handshake, even with the prompt gone.
  prompts[0].reply(false);
  queue->runUntilIdle();
  flowOf(40000)->take();
  EXPECT_TRUE(exchange(40000, device.pairingNonce(other)).empty());

  // A new handshake may try again.
  device.newHandshake();
  handshake(device, 40000);
  askToPair(device, 40000);
  EXPECT_EQ(prompts.size(), 2u);
}

TEST_F(HostAdmission, SecondDeviceWaitsForTheFirstPromptWithItsOwnNonce) {
  ScriptedClient first;
  ScriptedClient second;
  handshake(first, 40000);
  handshake(second, 40001);
  askToPair(first, 40000);
  askToPair(second, 40001);
  EXPECT_EQ(prompts.size(), 1u);

  prompts[0].reply(false);
  queue->runUntilIdle();
  // Its own nonce again, after the first request was decided, reaches the user.
  askToPair(second, 40001);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1].code, *second.code());
  // Another nonce on that handshake never does.
  EXPECT_TRUE(exchange(40001, second.pairingNonce(PairingCode::randomNonce())).empty());
}

TEST_F(HostAdmission, PairingFromOffTheLocalNetworkIsRefused) {
  struct Case {
    const char* remote;
    std::optional<std::string> local;
  };
  const Case cases[] = {
      {"203.0.113.7", std::string("192.168.1.5")},
      // Even a loopback peer cannot show it is nearby without a known local address.
      {"127.0.0.1", std::nullopt},
  };
  std::uint16_t port = 43000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    ScriptedClient device;
    auto flow = transport->arrive(c.remote, port, c.local);
    flow->deliver(device.connect());
    queue->runUntilIdle();
    auto hello = flow->take();
    ASSERT_EQ(hello.size(), 1u);
    ASSERT_TRUE(device.acceptHello(hello[0]));
    flow->deliver(device.pairingNonce());
    queue->runUntilIdle();
    auto answers = flow->take();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(device.acceptReveal(answers[0]));
    EXPECT_EQ(pairingResults(device, {answers[1]}), std::vector<bool>{false});
    ++port;
  }
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(countLines("Pairing refused from the internet: pair on the same network first"), 2);
}

TEST_F(HostAdmission, UnauthorizedConnectionReceivesOnlyPairingResult) {
  ScriptedClient device;
  handshake(device, 40000);
  auto flow = flowOf(40000);
  HostServerProbe::send(*server, StreamMessage{StreamMessage::Pong{}}, flow);
  HostServerProbe::send(*server, StreamMessage{StreamMessage::Identified{}}, flow);
  EXPECT_TRUE(flow->take().empty());
  HostServerProbe::send(*server, StreamMessage{StreamMessage::PairingResult{false}}, flow);
  EXPECT_EQ(pairingResults(device, flow->take()), std::vector<bool>{false});
  // Its own sealed messages open but are not dispatched.
  EXPECT_FALSE(isDispatched(device, 40000));
}

TEST_F(HostAdmission, ClientDeviceKindFollowsTheActiveClientsName) {
  EXPECT_EQ(HostServerProbe::clientDeviceKind(*server), "iPad");
  struct Case {
    const char* name;
    const char* kind;
  };
  const Case cases[] = {
      {"Anna’s iPhone", "iPhone"}, {"my iphone 15", "iPhone"}, {"Studio iPad", "iPad"}, {"", "iPad"}};
  std::uint16_t port = 44000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient device(c.name);
    becomeActive(device, port++);
    EXPECT_EQ(HostServerProbe::clientDeviceKind(*server), c.kind);
  }
  // Each newcomer replaced the one before and ended its connection.
  EXPECT_EQ(countLines("Client connected: " + hostOf(44000) + ":44000"), 1);
  EXPECT_EQ(countLines("Client reconnected: "), 3);
  EXPECT_TRUE(flowOf(44000)->isCancelled());
  EXPECT_FALSE(flowOf(44003)->isCancelled());
}

TEST_F(HostAdmission, DisconnectSaysByeThreeTimesWithSuccessiveCounters) {
  ScriptedClient device;
  becomeActive(device, 40000);
  auto flow = flowOf(40000);
  server->disconnectClient();
  queue->runUntilIdle();
  auto byes = flow->take();
  ASSERT_EQ(byes.size(), 3u);
  EXPECT_EQ(std::set<Bytes>(byes.begin(), byes.end()).size(), 3u);
  for (const auto& bye : byes) {
    auto message = device.open(bye);
    ASSERT_TRUE(message);
    EXPECT_TRUE(std::holds_alternative<StreamMessage::Bye>(message->value));
  }
  EXPECT_EQ(countLines("Streaming stopped: disconnected from the computer"), 1);
  EXPECT_FALSE(clients.back().has_value());
  EXPECT_TRUE(flow->isCancelled());

  // Without an active client: nothing is sent, the line is still written.
  server->disconnectClient();
  queue->runUntilIdle();
  EXPECT_EQ(countLines("Streaming stopped: disconnected from the computer"), 2);
}

TEST_F(HostAdmission, RemovingTheActiveDeviceEndsItsSessionForGood) {
  ScriptedClient device;
  becomeActive(device, 40000);
  auto flow = flowOf(40000);
  server->removeTrustedClient(Bytes(device.publicKey().begin(), device.publicKey().end()));
  queue->runUntilIdle();
  auto byes = flow->take();
  EXPECT_EQ(byes.size(), 3u);
  EXPECT_EQ(countLines("Streaming stopped: device removed"), 1);
  EXPECT_FALSE(trust->isTrusted(device.publicKeyView()));
  EXPECT_GE(trustChanges, 1);
}

TEST_F(HostAdmission, ForgottenDeviceIsNotTrustedAgainByItsApprovedSession) {
  ScriptedClient device;
  handshake(device, 40000);
  askToPair(device, 40000);
  prompts[0].reply(true);
  queue->runUntilIdle();
  EXPECT_TRUE(isDispatched(device, 40000));
  server->removeTrustedClient(Bytes(device.publicKey().begin(), device.publicKey().end()));
  queue->runUntilIdle();
  EXPECT_FALSE(isDispatched(device, 40000));
  EXPECT_FALSE(trust->isTrusted(device.publicKeyView()));
}

TEST_F(HostAdmission, ConnectFromAWorkingSessionsAddressKeepsItUntilTheNewHandshakeProves) {
  ScriptedClient device;
  becomeActive(device, 40000);
  const int stopsBefore = countLines("Streaming stopped:");

  // Someone sends a connect from the same address: the session and the stream carry on.
  ScriptedClient spoofer;
  auto answer = exchange(40000, spoofer.connect());
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(countLines("Streaming stopped:"), stopsBefore);
  EXPECT_TRUE(isDispatched(device, 40000));
  EXPECT_TRUE(clients.back().has_value());

  // A never-proven handshake goes away; the session still works after its deadline.
  keepReporting(device, 40000, HostServer::handshakeLifetime + 2 * oneSecond);
  EXPECT_TRUE(isDispatched(device, 40000));

  // The device's own new handshake takes over once its first sealed message opens.
  ScriptedClient& restarted = device;
  restarted.newHandshake();
  handshake(restarted, 40000);
  EXPECT_EQ(countLines("Streaming stopped:"), stopsBefore);
  EXPECT_TRUE(isDispatched(restarted, 40000));
  EXPECT_EQ(countLines("Streaming stopped: new handshake on the connection"), 1);
  EXPECT_FALSE(flowOf(40000)->isCancelled());
}

TEST_F(HostAdmission, StopSaysByeCancelsEverythingAndIgnoresLateReplies) {
  ScriptedClient active;
  becomeActive(active, 40000);
  ScriptedClient asking;
  handshake(asking, 40001);
  askToPair(asking, 40001);
  ASSERT_EQ(prompts.size(), 1u);
  auto activeFlow = flowOf(40000);
  auto askingFlow = flowOf(40001);

  server->stop();
  queue->runUntilIdle();
  EXPECT_EQ(activeFlow->take().size(), 3u);
  EXPECT_TRUE(activeFlow->isCancelled());
  EXPECT_TRUE(askingFlow->isCancelled());
  EXPECT_EQ(countLines("Streaming stopped: sharing turned off on the computer"), 1);
  EXPECT_EQ(pairingCancelled, 1);
  EXPECT_EQ(logs.back(), "No longer accepting connections");
  EXPECT_EQ(HostServerProbe::connections(*server), 0u);

  server->start(5960, "Test Computer");
  queue->runUntilIdle();
  prompts[0].reply(true);
  queue->runUntilIdle();
  EXPECT_TRUE(askingFlow->take().empty());
  EXPECT_EQ(pairingCancelled, 1);
  EXPECT_FALSE(trust->isTrusted(asking.publicKeyView()));
}

TEST_F(HostAdmission, NewConnectWithdrawsThePendingPrompt) {
  ScriptedClient device;
  handshake(device, 40000);
  askToPair(device, 40000);
  device.newHandshake();
  handshake(device, 40000);
  EXPECT_EQ(pairingCancelled, 1);
  prompts[0].reply(true);
  queue->runUntilIdle();
  EXPECT_TRUE(pairingResults(device, flowOf(40000)->take()).empty());
}

// Deadlines, on the virtual clock. Pruning runs once a second, so a limit shows within a second.
class HostDeadlines : public HostAdmission {};

// Trusted or not, a connection that never sends anything sealed lives 30 s after its
// handshake, also while it keeps repeating its connect (which keeps it heard from).
TEST_F(HostDeadlines, ConnectionWithoutSealedMessagesLivesThirtySeconds) {
  std::uint16_t port = 40000;
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "unpaired");
    ScriptedClient device;
    if (trusted) trust->trust(device.publicKeyView(), device.name());
    handshake(device, port);
    auto flow = flowOf(port);
    for (int i = 0; i < 29; ++i) {
      queue->advance(oneSecond);
      exchange(port, device.connect());
    }
    EXPECT_FALSE(flow->isCancelled());
    queue->advance(2 * oneSecond);
    EXPECT_TRUE(flow->isCancelled());
    ++port;
  }
}

TEST_F(HostDeadlines, PendingPromptWaitsWhileTheDeviceKeepsTalking) {
  ScriptedClient device;
  handshake(device, 40000);
  askToPair(device, 40000);
  auto flow = flowOf(40000);
  for (int i = 0; i < 17; ++i) {
    queue->advance(10 * oneSecond);
    exchange(40000, device.pairingNonce());
  }
  EXPECT_FALSE(flow->isCancelled());
  queue->advance(12 * oneSecond);
  EXPECT_TRUE(flow->isCancelled());
  EXPECT_EQ(pairingCancelled, 1);
}

TEST_F(HostDeadlines, SilentPendingPromptEndsAfterNinetySeconds) {
  ScriptedClient device;
  handshake(device, 40000);
  askToPair(device, 40000);
  auto flow = flowOf(40000);
  queue->advance(90 * oneSecond);
  EXPECT_FALSE(flow->isCancelled());
  queue->advance(2 * oneSecond);
  EXPECT_TRUE(flow->isCancelled());
}

TEST_F(HostDeadlines, ApprovedDeviceThatNeverProvesItselfIsNotTrusted) {
  ScriptedClient device;
  handshake(device, 40000);
  askToPair(device, 40000);
  prompts[0].reply(true);
  queue->runUntilIdle();
  auto flow = flowOf(40000);
  for (int i = 0; i < 11; ++i) {
    queue->advance(10 * oneSecond);
    exchange(40000, device.connect());
  }
  EXPECT_FALSE(flow->isCancelled());
  queue->advance(12 * oneSecond);
  EXPECT_TRUE(flow->isCancelled());
  EXPECT_FALSE(trust->isTrusted(device.publicKeyView()));
}

TEST_F(HostDeadlines, IdleTrustedConnectionEndsTwentySecondsAfterItsLastSealedMessage) {
  ScriptedClient device;
  trust->trust(device.publicKeyView(), device.name());
  handshake(device, 40000);
  ASSERT_TRUE(isDispatched(device, 40000));
  auto flow = flowOf(40000);
  queue->advance(15 * oneSecond);
  ASSERT_TRUE(isDispatched(device, 40000));
  queue->advance(19 * oneSecond);
  EXPECT_FALSE(flow->isCancelled());
  queue->advance(2 * oneSecond);
  EXPECT_TRUE(flow->isCancelled());
}

TEST_F(HostDeadlines, ActiveClientIsNeverPruned) {
  ScriptedClient device;
  becomeActive(device, 40000);
  keepReporting(device, 40000, 60 * oneSecond);
  EXPECT_FALSE(flowOf(40000)->isCancelled());
}

TEST_F(HostAdmission, PunchAdmitsThePathAndSendsFourProbesOnSchedule) {
  server->punch("198.51.100.20", 6000);
  queue->runUntilIdle();
  auto path = std::static_pointer_cast<FakeFlow>(transport->flowTo("198.51.100.20", 6000));
  const HostTime delays[] = {0, millisecondsToHostTime(150), millisecondsToHostTime(250),
                             millisecondsToHostTime(600)};
  for (HostTime delay : delays) {
    queue->advance(delay);
    auto probes = path->take();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0], Bytes{0x00});
  }
  queue->advance(5 * oneSecond);
  EXPECT_TRUE(path->take().empty());
  EXPECT_EQ(HostServerProbe::connections(*server), 1u);

  // The opened path is a connection like any other: a device answers through it.
  ScriptedClient device;
  trust->trust(device.publicKeyView(), device.name());
  path->deliver(device.connect());
  queue->runUntilIdle();
  auto answers = path->take();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(device.acceptHello(answers[0]));
}

TEST_F(HostAdmission, PunchWhileStoppedDoesNothing) {
  server->stop();
  queue->runUntilIdle();
  server->punch("198.51.100.20", 6000);
  queue->advance(2 * oneSecond);
  EXPECT_EQ(HostServerProbe::connections(*server), 0u);
}

TEST_F(HostAdmission, MalformedDatagramsAreDroppedSilently) {
  ScriptedClient device;
  trust->trust(device.publicKeyView(), device.name());
  handshake(device, 40000);
  Bytes connect = device.connect();
  const Bytes cases[] = {
      {},
      {0x00},
      {0x5A, 0x45, 0x02},
      Bytes(connect.begin(), connect.begin() + 68),
      {0x5A, 0x45, 0x02, 0x30},
      {0x5A, 0x45, 0x02, 0x30, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
      {0x5A, 0x45, 0x02, 0x21},
      {0x5A, 0x45, 0x02, 0x22, 1, 2, 3},
  };
  for (const auto& datagram : cases) EXPECT_TRUE(exchange(40000, datagram).empty());
  EXPECT_TRUE(isDispatched(device, 40000));
}

// Anyone who can send from the active client's address and port can send a pairing nonce.
TEST_F(HostAdmission, SpoofedPairingNonceOnATrustedSessionNeverPrompts) {
  ScriptedClient device("Anna’s iPad");
  becomeActive(device, 40000);
  auto answers = exchange(40000, device.pairingNonce());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(envelopeKind(answers[0]), Envelope::Kind::pairingReveal);
  EXPECT_EQ(pairingResults(device, {answers[1]}), std::vector<bool>{true});
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(countLines("Pairing request from"), 0);
  EXPECT_EQ(countLines("Streaming stopped: "), 0);
  EXPECT_TRUE(isDispatched(device, 40000));
  // So does one that claims the device's key on a handshake of its own.
  ScriptedClient impostor("Anna’s iPad", crypto::KeyPair{{}, device.publicKey()});
  handshake(impostor, 40001);
  exchange(40001, impostor.pairingNonce());
  EXPECT_TRUE(prompts.empty());
  EXPECT_TRUE(isDispatched(device, 40000));
}

// The device was approved on one connection and asks again on another; the user declines the
// second request, which takes back nothing the first one gave.
TEST_F(HostAdmission, DeclineTakesBackOnlyWhatTheRequestWouldHaveGiven) {
  ScriptedClient first("Anna’s iPad");
  ScriptedClient second("Anna’s iPad", first.identity());
  handshake(first, 40000);
  askToPair(first, 40000);
  ASSERT_EQ(prompts.size(), 1u);
  prompts[0].reply(true);
  queue->runUntilIdle();
  EXPECT_EQ(pairingResults(first, flowOf(40000)->take()), std::vector<bool>{true});

  handshake(second, 40001);
  EXPECT_FALSE(second.hostTrustsUs());
  askToPair(second, 40001);
  ASSERT_EQ(prompts.size(), 2u);
  prompts[1].reply(false);
  queue->runUntilIdle();
  EXPECT_EQ(pairingResults(second, flowOf(40001)->take()), std::vector<bool>{false});
  EXPECT_TRUE(flowOf(40000)->take().empty());
  EXPECT_TRUE(isDispatched(first, 40000));
  EXPECT_TRUE(trust->isTrusted(first.publicKeyView()));
  EXPECT_FALSE(isDispatched(second, 40001));
}

TEST_F(HostAdmission, FullTableEvictsFromTheSourceWithMostUnprovenSlots) {
  // Four devices at addresses of their own, heard from first ...
  std::vector<ScriptedClient> devices(4);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    handshake(devices[i], static_cast<std::uint16_t>(41000 + i));
    queue->advance(millisecondsToHostTime(10));
  }
  // ... then one address fills the rest of the table from as many ports.
  const std::string flooder = "10.9.0.1";
  for (std::uint16_t port = 50000; HostServerProbe::connections(*server) < HostServer::maxConnections;
       ++port) {
    ScriptedClient junk;
    exchange(flooder, port, junk.connect());
    queue->advance(millisecondsToHostTime(10));
  }
  ScriptedClient newcomer;
  EXPECT_EQ(exchange(42000, newcomer.connect()).size(), 1u);
  EXPECT_TRUE(transport->latest(flooder, 50000)->isCancelled());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    EXPECT_FALSE(flowOf(static_cast<std::uint16_t>(41000 + i))->isCancelled()) << i;
  }
}

TEST_F(HostAdmission, DatagramsThatAreNoEnvelopesTakeNoSlot) {
  ScriptedClient device;
  handshake(device, 40000);
  askToPair(device, 40000);
  ASSERT_EQ(prompts.size(), 1u);
  for (std::uint16_t port = 50000; port < 50020; ++port) {
    const Bytes junk{0x00};
    EXPECT_TRUE(exchange("10.9.0.1", port, junk).empty());
    EXPECT_TRUE(transport->latest("10.9.0.1", port)->isCancelled());
  }
  EXPECT_EQ(HostServerProbe::connections(*server), 1u);
  EXPECT_EQ(pairingCancelled, 0);
}

TEST_F(HostAdmission, UnprovenNewcomersNeverEvictAPendingPairing) {
  ScriptedClient device;
  handshake(device, 40000);
  askToPair(device, 40000);
  ASSERT_EQ(prompts.size(), 1u);
  // Newcomers that are envelopes, from more addresses than the table holds.
  for (std::uint16_t port = 41000; port < 41000 + 2 * HostServer::maxConnections; ++port) {
    ScriptedClient newcomer;
    exchange(port, newcomer.connect());
  }
  EXPECT_EQ(pairingCancelled, 0);
  EXPECT_FALSE(flowOf(40000)->isCancelled());
  prompts[0].reply(true);
  queue->runUntilIdle();
  EXPECT_EQ(pairingResults(device, flowOf(40000)->take()), std::vector<bool>{true});
}

// A spoofed source could use repeats to point the host at someone else, with answers larger
// than the questions; a device that resends on its own timer (every 0.3 s) hears each.
TEST_F(HostAdmission, RepeatsAreAnsweredOnlyAFewTimesASecond) {
  ScriptedClient device;
  handshake(device, 40000);
  struct Repeat {
    const char* what;
    Bytes datagram;
  };
  askToPair(device, 40000);
  for (const Repeat& repeat : {Repeat{"connect", device.connect()}, Repeat{"nonce", device.pairingNonce()}}) {
    SCOPED_TRACE(repeat.what);
    queue->advance(oneSecond);
    std::size_t answered = 0;
    for (int i = 0; i < 2000; ++i) {
      answered += exchange(40000, repeat.datagram).size();
      queue->advance(oneSecond / 2000);
    }
    const std::size_t allowed = PeerSession::repeatedAnswerBurst +
                                static_cast<std::size_t>(oneSecond / PeerSession::repeatedAnswerInterval);
    EXPECT_LE(answered, allowed);
    EXPECT_GE(answered, static_cast<std::size_t>(PeerSession::repeatedAnswerBurst));
    answered = 0;
    for (int i = 0; i < 10; ++i) {
      queue->advance(millisecondsToHostTime(300));
      answered += exchange(40000, repeat.datagram).empty() ? 0 : 1;
    }
    EXPECT_EQ(answered, 10u);
  }
}

// The socket layer, when it must drop, keeps the datagrams of flows the server marked proven.
TEST_F(HostAdmission, FlowsOfWorkingSessionsAreMarkedProven) {
  ScriptedClient stranger;
  handshake(stranger, 40001);
  exchange(40001, stranger.seal(StreamMessage{StreamMessage::Report{}}));
  EXPECT_FALSE(flowOf(40001)->proven);
  ScriptedClient device;
  becomeActive(device, 40000);
  EXPECT_TRUE(flowOf(40000)->proven);
  server->removeTrustedClient(Bytes(device.publicKey().begin(), device.publicKey().end()));
  queue->runUntilIdle();
  EXPECT_FALSE(flowOf(40000)->proven);
}

TEST_F(HostAdmission, TrustListIsNotReadForEverySealedDatagramOncePaired) {
  ScriptedClient device;
  handshake(device, 40000);
  askToPair(device, 40000);
  prompts[0].reply(true);
  queue->runUntilIdle();
  ASSERT_TRUE(isDispatched(device, 40000));
  ASSERT_TRUE(trust->isTrusted(device.publicKeyView()));
  const int before = trust->reads;
  for (int i = 0; i < 50; ++i) exchange(40000, device.seal(StreamMessage{StreamMessage::Report{}}));
  EXPECT_EQ(trust->reads, before);
}

TEST_F(HostAdmission, NamesAreShownWithoutFormatAndControlCharacters) {
  ScriptedClient device("Anna\u202E\u2066s\u2028 iPad\u200B\x1b[2J");
  handshake(device, 40000);
  askToPair(device, 40000);
  ASSERT_EQ(prompts.size(), 1u);
  const std::string shown = "Annas iPad[2J";
  EXPECT_EQ(prompts[0].name, shown);
  EXPECT_EQ(countLines("Pairing request from \u201c" + shown + "\u201d"), 1);
  prompts[0].reply(false);
  queue->runUntilIdle();
  EXPECT_EQ(countLines("Pairing declined for \u201c" + shown + "\u201d"), 1);
}

}  // namespace
}  // namespace halvorn
