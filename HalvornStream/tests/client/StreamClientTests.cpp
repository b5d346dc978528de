// labels: threaded
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/client/StreamClient.h"
#include "HalvornStream/security/KeySchedule.h"
#include "HalvornStream/security/MemoryTrustStore.h"

namespace halvorn {

// Reaches into the client for what would take billions of events to reach.
struct StreamClientProbe {
  static void setNextInput(StreamClient& client, std::uint32_t number) {
    std::lock_guard lock(client.inputNumbering_);
    client.nextInputSequence_ = number;
  }
};

namespace {

using namespace std::chrono_literals;

// A scripted host on real loopback UDP, written from the protocol's own pieces: it answers
// what a test tells it to, in the host's role of the key schedule and the channel. While it
// waits for a datagram it keeps running the client's queue, if given one.
class FakeHost {
 public:
  explicit FakeHost(ManualQueue* clientQueue = nullptr, std::uint16_t port = 0) : clientQueue_(clientQueue) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("fake host cannot bind");
    }
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~FakeHost() { close(fd_); }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  UdpEndpoint endpoint() const { return UdpEndpoint::loopbackV4(port_); }
  std::uint16_t port() const { return port_; }
  Bytes publicKey() const {
    const auto key = identity.publicKey();
    return Bytes(key.begin(), key.end());
  }

  // The next datagram that parses as an envelope, waiting up to `timeout`.
  std::optional<Envelope> receive(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (clientQueue_) clientQueue_->runUntilIdle();
      timeval wait{0, 20'000};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::uint8_t buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got =
          recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) continue;
      client_ = from;
      hasClient_ = true;
      if (auto envelope = Envelope::parse(ByteView(buffer, static_cast<std::size_t>(got)))) return envelope;
    }
    return std::nullopt;
  }

  // The next envelope of one kind, skipping others (repeated handshakes, reports).
  template <typename Body>
  std::optional<Body> expect(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto envelope = receive(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!envelope) return std::nullopt;
      if (auto* body = std::get_if<Body>(&envelope->value)) return *body;
    }
    return std::nullopt;
  }

  // The next sealed message of one kind, skipping others.
  template <typename Body>
  std::optional<Body> expectMessage(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto sealed = expect<Envelope::Sealed>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!sealed || !channel) return std::nullopt;
      auto plaintext = channel->open(sealed->bytes, Envelope::sealedHeader);
      if (!plaintext) continue;
      auto message = StreamMessage::parse(*plaintext);
      if (!message) continue;
      if (auto* body = std::get_if<Body>(&message->value)) return *body;
    }
    return std::nullopt;
  }

  // Every message that arrives within `window`.
  std::vector<StreamMessage> allWithin(std::chrono::milliseconds window) {
    std::vector<StreamMessage> messages;
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < deadline) {
      auto envelope = receive(20ms);
      if (!envelope || !channel) continue;
      auto* sealed = std::get_if<Envelope::Sealed>(&envelope->value);
      if (!sealed) continue;
      if (auto plaintext = channel->open(sealed->bytes, Envelope::sealedHeader)) {
        if (auto message = StreamMessage::parse(*plaintext)) messages.push_back(std::move(*message));
      }
    }
    return messages;
  }
  // The same, by wire type.
  std::vector<StreamMessage::Type> messagesWithin(std::chrono::milliseconds window) {
    std::vector<StreamMessage::Type> types;
    for (const auto& message : allWithin(window)) types.push_back(message.type());
    return types;
  }

  void send(const Envelope& envelope) { sendRaw(envelope.encoded()); }
  void sendRaw(const Bytes& datagram) {
    ASSERT_TRUE(hasClient_) << "the client has not been heard yet";
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
           sizeof client_);
  }
  void sendMessage(const StreamMessage& message) {
    ASSERT_TRUE(channel);
    send({Envelope::Sealed{*channel->seal(message.encoded(), Envelope::sealedHeader)}});
  }

  // Answers a `connect` as the host would: derives the keys and commits to its nonce.
  void answer(const Envelope::Connect& connect, bool trusted) {
    const auto keys =
        KeySchedule::derive(connect.clientStatic, connect.clientEphemeral, identity.publicKey(),
                            ephemeral.publicKey, identity.privateKey, ephemeral.privateKey, false);
    ASSERT_TRUE(keys);
    transcript = keys->transcript;
    channel = std::make_unique<SecureChannel>(*keys, false);
    send({Envelope::HostHello{identity.publicKey(), ephemeral.publicKey, trusted,
                              PairingCode::commitment(hostNonce, transcript)}});
  }
  void reveal(const PairingCode::Nonce& nonce) { send({Envelope::PairingReveal{nonce}}); }
  std::string code(const PairingCode::Nonce& clientNonce) const {
    return PairingCode::code(transcript, clientNonce, hostNonce);
  }

  DeviceIdentity identity = DeviceIdentity::generate();
  crypto::KeyPair ephemeral = crypto::generateX25519();
  PairingCode::Nonce hostNonce = PairingCode::randomNonce();
  crypto::Digest transcript{};
  std::unique_ptr<SecureChannel> channel;

 private:
  ManualQueue* clientQueue_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in client_{};
  bool hasClient_ = false;
};

// What the client told the device application, in order.
struct Recorder {
  std::vector<std::string> disconnects;
  std::vector<std::pair<std::optional<std::string>, bool>> reached;
  std::vector<std::string> codes;
  std::vector<Bytes> identities;
  std::vector<bool> pairingFinished;
  int stalls = 0;
};

// The client runs on a manual queue: the test pumps it (datagrams from the socket thread
// are posted there) and moves its clock for ticks and time-outs.
struct StreamClientTest : ::testing::Test {
  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  std::shared_ptr<MemoryTrustStore> trustedHosts = std::make_shared<MemoryTrustStore>();
  DeviceIdentity identity = DeviceIdentity::generate();
  Recorder seen;

  StreamClient::Options options(const FakeHost& host) const {
    StreamClient::Options o;
    o.endpoint = host.endpoint();
    o.maxKbps = 40000;
    o.identity = identity;
    o.trustedHosts = trustedHosts;
    o.deviceName = "Test iPad";
    o.hostLabel = "Studio Computer";
    o.screenWidth = 70000;  // clamped to 65535
    o.screenHeight = -5;    // clamped to 0
    o.highRefresh = true;
    return o;
  }

  std::shared_ptr<StreamClient> makeClient(StreamClient::Options o) {
    auto client = StreamClient::create(std::move(o), queue);
    client->onDisconnect = [this](const std::string& reason) { seen.disconnects.push_back(reason); };
    client->onHostReached = [this](const std::optional<std::string>& a, bool m) {
      seen.reached.emplace_back(a, m);
    };
    client->onPairingCode = [this](const std::string& code) { seen.codes.push_back(code); };
    client->onHostIdentity = [this](const Bytes& key) { seen.identities.push_back(key); };
    client->onPairingFinished = [this](bool ok) { seen.pairingFinished.push_back(ok); };
    client->onStall = [this] { ++seen.stalls; };
    return client;
  }

  // Runs what is ready now.
  void pump() { queue->runUntilIdle(); }
  // Waits for a datagram to reach the client's queue, then runs it.
  void pumpArrival() {
    ASSERT_TRUE(queue->waitForPosted(10'000ms)) << "nothing reached the client";
    // Let a burst of datagrams land before running.
    std::this_thread::sleep_for(5ms);
    queue->runUntilIdle();
  }
  // Pumps until `condition` holds (each pass waits for the socket), for up to 10 s.
  template <typename Condition>
  bool pumpUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      queue->waitForPosted(50ms);
      queue->runUntilIdle();
    }
    return true;
  }

  // Starts `client` and answers its first `connect`, which it returns.
  std::optional<Envelope::Connect> startAndAnswer(FakeHost& host, StreamClient& client, bool trusted) {
    client.start();
    pump();
    auto connect = host.expect<Envelope::Connect>();
    if (connect) host.answer(*connect, trusted);
    return connect;
  }

  // Starts `client` and takes it to `ready` with a host that already trusts it.
  void connectTrusted(FakeHost& host, const std::shared_ptr<StreamClient>& client) {
    trustedHosts->trust(host.publicKey(), "Studio Computer");
    auto connect = startAndAnswer(host, *client, true);
    ASSERT_TRUE(connect);
    ASSERT_TRUE(pumpUntil([&] { return !seen.reached.empty(); }));
    ASSERT_TRUE(host.expectMessage<StreamMessage::Hello>());
  }

  // Starts `client`, and runs pairing up to the code on both screens.
  void pairUntilCode(FakeHost& host, const std::shared_ptr<StreamClient>& client) {
    auto connect = startAndAnswer(host, *client, false);
    ASSERT_TRUE(connect);
    pumpArrival();
    auto nonce = host.expect<Envelope::PairingNonce>();
    ASSERT_TRUE(nonce);
    clientNonce = nonce->nonce;
    host.reveal(host.hostNonce);
    ASSERT_TRUE(pumpUntil([&] { return !seen.codes.empty(); }));
  }
  PairingCode::Nonce clientNonce{};
};

TEST_F(StreamClientTest, TrustedHostReachesReadyAndSaysHello) {
  FakeHost host(queue.get());
  auto o = options(host);
  o.supports444 = true;
  o.drawsCursor = true;
  auto client = makeClient(o);
  trustedHosts->trust(host.publicKey(), "Studio Computer");
  auto connect = startAndAnswer(host, *client, true);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->name, "Test iPad");
  EXPECT_EQ(connect->clientStatic, identity.publicKey());

  auto hello = host.expectMessage<StreamMessage::Hello>();
  ASSERT_TRUE(hello) << "no hello after a trusted hostHello";
  ASSERT_EQ(seen.reached.size(), 1u);
  EXPECT_EQ(seen.reached[0].first, "127.0.0.1");
  EXPECT_TRUE(seen.reached[0].second);
  EXPECT_EQ(hello->maxWidth, 65535);
  EXPECT_EQ(hello->maxHeight, 0);
  EXPECT_TRUE(hello->supports444 && hello->localCursor && hello->refreshes && hello->bands &&
              hello->highRefresh);
  EXPECT_EQ(hello->maxKbps, 40000u);
  auto audio = host.expectMessage<StreamMessage::AudioEnabled>();
  ASSERT_TRUE(audio);
  EXPECT_FALSE(audio->enabled);

  // The host is proven by its first sealed datagram that opens.
  EXPECT_TRUE(seen.identities.empty());
  host.sendMessage({StreamMessage::Identified{}});
  ASSERT_TRUE(pumpUntil([&] { return !seen.identities.empty(); }));
  EXPECT_EQ(seen.identities[0], host.publicKey());
  EXPECT_TRUE(seen.codes.empty());
  EXPECT_TRUE(seen.disconnects.empty());
}

TEST_F(StreamClientTest, HelloRepeatsEachTickUntilAFrameArrives) {
  FakeHost host(queue.get());
  auto client = makeClient(options(host));
  std::vector<EncodedFrame> frames;
  client->onFrame = [&](const EncodedFrame& frame) { frames.push_back(frame); };
  connectTrusted(host, client);

  host.messagesWithin(50ms);  // the first hello's companions
  queue->advance(StreamClient::tickInterval);
  const auto before = host.messagesWithin(200ms);
  EXPECT_EQ(std::count(before.begin(), before.end(), StreamMessage::Type::hello), 1) << "hello not repeated";
  EXPECT_EQ(std::count(before.begin(), before.end(), StreamMessage::Type::report), 1);

  EncodedFrame frame;
  frame.number = 0;
  frame.isKeyframe = true;
  frame.parameterSets = {Bytes{0x40, 0x01}};
  frame.data = Bytes{0, 0, 0, 3, 0x26, 0x01, 0xAF};
  for (const auto& packet : frame.packets(8)) host.sendMessage({packet});
  ASSERT_TRUE(pumpUntil([&] { return !frames.empty(); }));
  EXPECT_EQ(frames[0].data, frame.data);
  EXPECT_EQ(frames[0].parameterSets, frame.parameterSets);

  host.messagesWithin(50ms);  // what was already under way
  queue->advance(StreamClient::tickInterval);
  queue->advance(StreamClient::tickInterval);
  const auto types = host.messagesWithin(200ms);
  EXPECT_EQ(std::count(types.begin(), types.end(), StreamMessage::Type::hello), 0);
  EXPECT_GE(std::count(types.begin(), types.end(), StreamMessage::Type::report), 2);
}

struct PairingOrder {
  const char* name;
  bool confirmFirst;
};

class StreamClientPairing : public StreamClientTest, public ::testing::WithParamInterface<PairingOrder> {};

TEST_P(StreamClientPairing, CodeShownThenPairedOnceBothApprove) {
  FakeHost host(queue.get());
  auto client = makeClient(options(host));
  pairUntilCode(host, client);
  ASSERT_EQ(seen.codes.size(), 1u);
  EXPECT_EQ(seen.codes[0], host.code(clientNonce));
  ASSERT_EQ(seen.reached.size(), 1u);
  EXPECT_TRUE(seen.reached[0].second);

  // The nonce goes on repeating while the user compares; a repeated reveal shows no new code.
  queue->advance(StreamClient::tickInterval * 4);
  EXPECT_TRUE(host.expect<Envelope::PairingNonce>(2s));
  host.reveal(host.hostNonce);
  pumpArrival();
  EXPECT_EQ(seen.codes.size(), 1u);

  if (GetParam().confirmFirst) {
    client->confirmPairing(true);
    pump();
    EXPECT_TRUE(seen.pairingFinished.empty()) << "paired before the host approved";
    host.sendMessage({StreamMessage::PairingResult{true}});
  } else {
    host.sendMessage({StreamMessage::PairingResult{true}});
    pumpArrival();
    EXPECT_TRUE(seen.pairingFinished.empty()) << "paired before the user confirmed";
    client->confirmPairing(true);
  }
  ASSERT_TRUE(pumpUntil([&] { return !seen.pairingFinished.empty(); }));
  EXPECT_EQ(seen.pairingFinished, std::vector<bool>{true});
  EXPECT_TRUE(trustedHosts->isTrusted(host.publicKey()));
  EXPECT_EQ(trustedHosts->peers().at(0).name, "Studio Computer");
  EXPECT_EQ(seen.identities, std::vector<Bytes>{host.publicKey()});
  EXPECT_TRUE(host.expectMessage<StreamMessage::Hello>());
  EXPECT_TRUE(seen.disconnects.empty());
}

INSTANTIATE_TEST_SUITE_P(StreamClient, StreamClientPairing,
                         ::testing::Values(PairingOrder{"userFirst", true}, PairingOrder{"hostFirst", false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(StreamClientTest, PairedClientReconnectsWithoutPairing) {
  FakeHost host(queue.get());
  {
    auto first = makeClient(options(host));
    pairUntilCode(host, first);
    first->confirmPairing(true);
    host.sendMessage({StreamMessage::PairingResult{true}});
    ASSERT_TRUE(pumpUntil([&] { return !seen.pairingFinished.empty(); }));
    first->stop();
    pump();
    EXPECT_TRUE(host.expectMessage<StreamMessage::Bye>()) << "stop in ready sends bye";
  }
  seen = {};
  auto second = makeClient(options(host));
  second->start();
  pump();
  auto connect = host.expect<Envelope::Connect>();
  ASSERT_TRUE(connect);
  host.ephemeral = crypto::generateX25519();
  host.answer(*connect, true);
  EXPECT_TRUE(host.expectMessage<StreamMessage::Hello>());
  EXPECT_TRUE(seen.codes.empty());
}

struct PairingFailure {
  const char* name;
  enum class Step { wrongReveal, userSaysNo, hostDeclines } step;
  std::string reason;
  bool finishedFalse;  // onPairingFinished(false) before the ending
};

class StreamClientPairingFailure : public StreamClientTest,
                                   public ::testing::WithParamInterface<PairingFailure> {};

TEST_P(StreamClientPairingFailure, EndsOnceWithItsText) {
  FakeHost host(queue.get());
  auto client = makeClient(options(host));
  const auto& c = GetParam();
  if (c.step == PairingFailure::Step::wrongReveal) {
    auto connect = startAndAnswer(host, *client, false);
    ASSERT_TRUE(connect);
    pumpArrival();
    ASSERT_TRUE(host.expect<Envelope::PairingNonce>());
    auto other = host.hostNonce;
    other[0] ^= 1;
    host.reveal(other);
    ASSERT_TRUE(pumpUntil([&] { return !seen.disconnects.empty(); }));
    EXPECT_TRUE(seen.codes.empty());
  } else {
    pairUntilCode(host, client);
    if (c.step == PairingFailure::Step::userSaysNo) {
      client->confirmPairing(false);
      pump();
    } else {
      host.sendMessage({StreamMessage::PairingResult{false}});
      ASSERT_TRUE(pumpUntil([&] { return !seen.disconnects.empty(); }));
    }
  }
  EXPECT_EQ(seen.disconnects, std::vector<std::string>{c.reason});
  EXPECT_TRUE(StreamClient::isPairingFailure(c.reason));
  EXPECT_EQ(seen.pairingFinished, c.finishedFalse ? std::vector<bool>{false} : std::vector<bool>{});
  EXPECT_FALSE(trustedHosts->isTrusted(host.publicKey()));
  // Nothing more is reported, even after a time-out's worth of ticks.
  queue->advance(secondsToHostTime(20));
  EXPECT_EQ(seen.disconnects.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(StreamClient, StreamClientPairingFailure,
                         ::testing::Values(PairingFailure{"wrongReveal", PairingFailure::Step::wrongReveal,
                                                          StreamClient::verificationFailedMessage, false},
                                           PairingFailure{"userSaysNo", PairingFailure::Step::userSaysNo,
                                                          StreamClient::codesMismatchMessage, true},
                                           PairingFailure{"hostDeclines", PairingFailure::Step::hostDeclines,
                                                          StreamClient::pairingDeclinedMessage, true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(StreamClientTest, RefusedBeforeKeysEndsTheSession) {
  const std::pair<std::uint8_t, std::string> cases[] = {{1, StreamClient::pairingDeclinedMessage},
                                                        {0, StreamClient::sharingOffMessage},
                                                        {7, StreamClient::sharingOffMessage}};
  for (const auto& [reason, text] : cases) {
    SCOPED_TRACE(int(reason));
    seen = {};
    FakeHost host(queue.get());
    auto client = makeClient(options(host));
    client->start();
    pump();
    ASSERT_TRUE(host.expect<Envelope::Connect>());
    host.send({Envelope::Refused{reason}});
    ASSERT_TRUE(pumpUntil([&] { return !seen.disconnects.empty(); }));
    EXPECT_EQ(seen.disconnects, std::vector<std::string>{text});
  }
}

TEST_F(StreamClientTest, UnansweredConnectRepeatsThenTimesOut) {
  FakeHost host(queue.get());  // listens, never answers
  auto client = makeClient(options(host));
  client->start();
  pump();
  int connects = 0;
  for (int i = 0; i < 48; ++i) queue->advance(StreamClient::tickInterval);  // 4.8 s
  while (host.receive(100ms)) ++connects;
  // One at start, then one at the first tick more than 0.3 s after the last: every 0.4 s.
  EXPECT_GE(connects, 10);
  EXPECT_LE(connects, 14);
  EXPECT_TRUE(seen.disconnects.empty());
  for (int i = 0; i < 4; ++i) queue->advance(StreamClient::tickInterval);
  EXPECT_EQ(seen.disconnects, std::vector<std::string>{StreamClient::notRespondingMessage});
  queue->advance(secondsToHostTime(1));
  EXPECT_FALSE(host.receive(100ms)) << "still sending after the end";
}

TEST_F(StreamClientTest, HostThatStartsLateIsReached) {
  std::uint16_t port = 0;
  { port = FakeHost().port(); }  // a port with nobody behind it: the system answers ICMP
  StreamClient::Options o;
  {
    FakeHost placeholder(nullptr, port);
    o = options(placeholder);
  }
  auto client = makeClient(o);
  trustedHosts->trust(Bytes(32, 0), "unused");
  client->start();
  pump();
  for (int i = 0; i < 10; ++i) {
    queue->advance(StreamClient::tickInterval);
    std::this_thread::sleep_for(5ms);  // let the port-unreachable reports arrive
    pump();
  }
  EXPECT_TRUE(seen.disconnects.empty()) << "an unreachable port is not the end";
  FakeHost host(queue.get(), port);
  trustedHosts->trust(host.publicKey(), "Studio Computer");
  std::optional<Envelope::Connect> connect;
  for (int i = 0; i < 20 && !connect; ++i) {
    queue->advance(StreamClient::tickInterval);
    connect = host.expect<Envelope::Connect>(100ms);
  }
  ASSERT_TRUE(connect);
  host.answer(*connect, true);
  EXPECT_TRUE(host.expectMessage<StreamMessage::Hello>());
  EXPECT_TRUE(seen.disconnects.empty());
}

TEST_F(StreamClientTest, ExpectedKeyDecidesBetweenEndingAndPairingAgain) {
  for (bool mayPairAgain : {false, true}) {
    SCOPED_TRACE(mayPairAgain);
    seen = {};
    FakeHost host(queue.get());
    auto o = options(host);
    o.expectedHostKey = Bytes(32, 0x42);
    o.mayPairAgain = mayPairAgain;
    auto client = makeClient(o);
    trustedHosts->trust(host.publicKey(), "Studio Computer");
    auto connect = startAndAnswer(host, *client, true);
    ASSERT_TRUE(connect);
    if (!mayPairAgain) {
      ASSERT_TRUE(pumpUntil([&] { return !seen.disconnects.empty(); }));
      EXPECT_EQ(seen.disconnects, std::vector<std::string>{StreamClient::notExpectedMacMessage});
      EXPECT_TRUE(seen.reached.empty());
    } else {
      // Trusted or not, a different key must be paired again.
      EXPECT_TRUE(host.expect<Envelope::PairingNonce>());
      ASSERT_EQ(seen.reached.size(), 1u);
      EXPECT_FALSE(seen.reached[0].second);
      EXPECT_TRUE(seen.disconnects.empty());
    }
  }
}

TEST_F(StreamClientTest, TrustedFlagWithoutStoredKeyLeadsToPairing) {
  FakeHost host(queue.get());
  auto client = makeClient(options(host));
  auto connect = startAndAnswer(host, *client, true);
  ASSERT_TRUE(connect);
  EXPECT_TRUE(host.expect<Envelope::PairingNonce>());
}

TEST_F(StreamClientTest, BadHostKeysAndDuplicateHelloAreIgnored) {
  FakeHost host(queue.get());
  auto client = makeClient(options(host));
  client->start();
  pump();
  auto connect = host.expect<Envelope::Connect>();
  ASSERT_TRUE(connect);
  // A low-order ephemeral key: no keys, the client stays connecting and repeats `connect`.
  host.send({Envelope::HostHello{host.identity.publicKey(), crypto::Key32{}, false, crypto::Key32{}}});
  pumpArrival();
  EXPECT_TRUE(seen.reached.empty());
  queue->advance(StreamClient::tickInterval * 4);
  ASSERT_TRUE(host.expect<Envelope::Connect>(2s));
  host.answer(*connect, false);
  pumpArrival();
  host.answer(*connect, false);  // a duplicate, with another commitment: ignored
  pumpArrival();
  EXPECT_EQ(seen.reached.size(), 1u);
  ASSERT_TRUE(host.expect<Envelope::PairingNonce>());
  host.reveal(host.hostNonce);
  ASSERT_TRUE(pumpUntil([&] { return !seen.codes.empty(); }));
  EXPECT_TRUE(seen.disconnects.empty());
}

TEST_F(StreamClientTest, ReadySessionTrustsOnlyDatagramsThatOpen) {
  FakeHost host(queue.get());
  auto client = makeClient(options(host));
  connectTrusted(host, client);
  host.sendMessage({StreamMessage::Identified{}});
  pumpArrival();

  // Cleartext refusals and sealed datagrams that fail to open neither end the session nor
  // keep it alive.
  for (int i = 0; i < 13; ++i) queue->advance(StreamClient::tickInterval);  // 1.3 s
  EXPECT_EQ(seen.stalls, 1);
  host.send({Envelope::Refused{1}});
  host.send({Envelope::Sealed{Bytes(40, 0x11)}});
  pumpArrival();
  for (int i = 0; i < 3; ++i) queue->advance(StreamClient::tickInterval);
  EXPECT_EQ(seen.stalls, 1) << "a forged datagram cleared the stall";
  EXPECT_TRUE(seen.disconnects.empty());

  // A datagram that opens does keep it alive; then 15 s of silence end it.
  host.sendMessage({StreamMessage::Pong{}});
  pumpArrival();
  for (int i = 0; i < 13; ++i) queue->advance(StreamClient::tickInterval);
  EXPECT_EQ(seen.stalls, 2);
  queue->advance(secondsToHostTime(13.6));  // 14.9 s of silence
  EXPECT_TRUE(seen.disconnects.empty());
  queue->advance(secondsToHostTime(0.2));
  EXPECT_EQ(seen.disconnects, std::vector<std::string>{StreamClient::notRespondingMessage});
}

TEST_F(StreamClientTest, ByeEndsTheSessionOnceAndStopIsQuiet) {
  FakeHost host(queue.get());
  auto client = makeClient(options(host));
  connectTrusted(host, client);
  host.sendMessage({StreamMessage::Bye{}});
  ASSERT_TRUE(pumpUntil([&] { return !seen.disconnects.empty(); }));
  EXPECT_EQ(seen.disconnects, std::vector<std::string>{StreamClient::sessionEndedMessage});
  client->stop();
  client->start();  // refused: a client runs one session
  queue->advance(secondsToHostTime(20));
  EXPECT_EQ(seen.disconnects.size(), 1u);
  EXPECT_FALSE(host.expect<Envelope::Connect>(200ms));
}

TEST_F(StreamClientTest, StopBeforeReadySendsNothingAndReportsNothing) {
  FakeHost host(queue.get());
  auto client = makeClient(options(host));
  client->start();
  pump();
  ASSERT_TRUE(host.expect<Envelope::Connect>());
  client->stop();
  client->start();
  queue->advance(secondsToHostTime(6));
  EXPECT_FALSE(host.receive(200ms));
  EXPECT_TRUE(seen.disconnects.empty());
}

// Each message from the host, and what the device application is told of it, fields and all.
struct SessionCase {
  const char* name;
  StreamMessage message;
  std::string told;  // empty: nothing
};

class StreamClientSession : public StreamClientTest, public ::testing::WithParamInterface<SessionCase> {
 protected:
  std::vector<std::string> told;

  void record(const std::shared_ptr<StreamClient>& client) {
    auto note = [this](std::string line) { told.push_back(std::move(line)); };
    client->onConfig = [note](int w, int h, Chroma c) {
      note("config " + std::to_string(w) + "x" + std::to_string(h) + " chroma " + std::to_string(int(c)));
    };
    client->onInputAvailability = [note](bool allowed) {
      note(std::string("input ") + (allowed ? "on" : "off"));
    };
    client->onDisplays = [note](const std::vector<RemoteDisplay>& list, std::uint32_t current) {
      std::string line = "displays current " + std::to_string(current);
      for (const auto& d : list) {
        line += " [" + std::to_string(d.id) + " " + d.name + " " + std::to_string(d.width) + "x" +
                std::to_string(d.height) + "]";
      }
      note(line);
    };
    client->onAudio = [note](std::uint32_t sequence, const Bytes& packet) {
      note("audio " + std::to_string(sequence) + " " + hexString(packet));
    };
    client->onHostInfo = [note](const HostInfo& info) {
      std::string line = "hostInfo";
      for (const auto& mac : info.macAddresses) line += " " + hexString(mac);
      line += std::string(info.wakesForNetwork ? " wakes" : "") + (info.privacy ? " privacy" : "") +
              (info.pastes ? " pastes" : "");
      note(line);
    };
    client->onCursor = [note](std::uint32_t id, std::uint16_t x, std::uint16_t y, bool visible,
                              std::optional<std::uint32_t> applied) {
      note("cursor " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y) +
           (visible ? " visible" : " hidden") + (applied ? " applied " + std::to_string(*applied) : ""));
    };
    client->onArea = [note](StreamMessage::TrackedArea kind, const std::optional<StreamClient::Rect>& rect) {
      std::string line = "area " + std::to_string(kind.rawValue);
      if (rect) {
        line += " " + std::to_string(int(rect->x)) + "," + std::to_string(int(rect->y)) + " " +
                std::to_string(int(rect->width)) + "x" + std::to_string(int(rect->height));
      }
      note(line);
    };
  }
};

HostInfo sampleHostInfo() {
  HostInfo info;
  info.macAddresses = {HostInfo::MacAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
  info.wakesForNetwork = true;
  info.pastes = true;
  return info;
}

TEST_P(StreamClientSession, MessageReachesItsCallback) {
  FakeHost host(queue.get());
  auto o = options(host);
  o.drawsCursor = true;
  auto client = makeClient(o);
  record(client);
  client->track(StreamMessage::TrackedArea::frontWindow);
  connectTrusted(host, client);
  host.sendMessage({StreamMessage::Identified{}});
  host.sendMessage(GetParam().message);
  host.sendMessage({StreamMessage::ReferenceReceived{}});  // ignored: marks the end
  pumpArrival();
  const std::vector<std::string> expected =
      GetParam().told.empty() ? std::vector<std::string>{} : std::vector<std::string>{GetParam().told};
  EXPECT_EQ(told, expected);
  EXPECT_TRUE(seen.disconnects.empty());
}

INSTANTIATE_TEST_SUITE_P(
    StreamClient, StreamClientSession,
    ::testing::Values(
        SessionCase{
            "config", {StreamMessage::Config{2560, 1440, Chroma::yuv444, 9000}}, "config 2560x1440 chroma 3"},
        SessionCase{"pongWithInput", {StreamMessage::Pong{1, 2, 3, 60, 4, true}}, "input on"},
        SessionCase{"pongWithoutInput", {StreamMessage::Pong{1, 2, 3, 60, 0, false}}, "input off"},
        SessionCase{
            "displays",
            {StreamMessage::Displays{
                7, {{7, "Built-in", 3024, 1964}, {RemoteDisplay::virtualMirrored, "Mirror", 1280, 800}}}},
            "displays current 7 [7 Built-in 3024x1964] [4294967042 Mirror 1280x800]"},
        SessionCase{"audio", {StreamMessage::Audio{77, Bytes{0xFC, 0xFF, 0xFE}}}, "audio 77 fcfffe"},
        SessionCase{"hostInfo", {sampleHostInfo()}, "hostInfo 001122334455 wakes pastes"},
        SessionCase{"cursor",
                    {StreamMessage::Cursor{9, 100, 200, false, 41, 1}},
                    "cursor 9 100,200 hidden applied 41"},
        SessionCase{"cursorWithoutSerial",
                    {StreamMessage::Cursor{9, 1, 2, false, std::nullopt, std::nullopt}},
                    "cursor 9 1,2 hidden"},
        SessionCase{"area",
                    {StreamMessage::Area{StreamMessage::TrackedArea::frontWindow, 10, 20, 300, 400}},
                    "area 2 10,20 300x400"},
        SessionCase{"areaWithoutSize",
                    {StreamMessage::Area{StreamMessage::TrackedArea::frontWindow, 10, 20, 0, 400}},
                    "area 2"},
        SessionCase{"helloIsTheHostsToReceive", {StreamMessage::Hello{}}, ""},
        SessionCase{"pairingResultAfterReady", {StreamMessage::PairingResult{false}}, ""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(StreamClientTest, CursorSerialsOnlyMoveForward) {
  FakeHost host(queue.get());
  auto o = options(host);
  o.drawsCursor = true;
  auto client = makeClient(o);
  std::vector<std::uint32_t> ids;
  client->onCursor = [&](std::uint32_t id, auto...) { ids.push_back(id); };
  connectTrusted(host, client);
  // (id, serial): 5 after 7 is older, 7 again a duplicate; serials climb to the largest in
  // steps below 2^31, and after it serial 1 is newer (wrapping difference 2).
  const std::pair<std::uint32_t, std::uint32_t> sequence[] = {
      {1, 7}, {2, 5}, {3, 7}, {4, 0x80000000}, {5, 0xFFFFFFFF}, {6, 1}, {7, 1}};
  for (const auto& [id, serial] : sequence)
    host.sendMessage({StreamMessage::Cursor{id, 0, 0, false, 0, serial}});
  ASSERT_TRUE(pumpUntil([&] { return ids.size() >= 4; }));
  host.messagesWithin(50ms);
  queue->runUntilIdle();
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 4, 5, 6}));
}

TEST_F(StreamClientTest, AVisibleCursorOfAnUnknownShapeAsksForItUntilTheShapeIsWhole) {
  FakeHost host(queue.get());
  auto o = options(host);
  o.drawsCursor = true;
  auto client = makeClient(o);
  std::vector<std::pair<std::uint32_t, Bytes>> shapes;
  client->onCursorShape = [&](std::uint32_t id, std::uint16_t, std::uint16_t, const Bytes& png) {
    shapes.emplace_back(id, png);
  };
  connectTrusted(host, client);
  host.sendMessage({StreamMessage::Cursor{9, 1, 1, true, 0, 1}});
  auto request = host.expectMessage<StreamMessage::CursorRequest>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, 9U);
  // Hidden, or asked again within half a second: no second ask.
  host.sendMessage({StreamMessage::Cursor{9, 1, 1, true, 0, 2}});
  host.sendMessage({StreamMessage::Cursor{11, 1, 1, false, 0, 3}});
  auto later = host.messagesWithin(100ms);
  EXPECT_EQ(std::count(later.begin(), later.end(), StreamMessage::Type::cursorRequest), 0);

  const Bytes png(1500, 0x42);
  for (const auto& piece : CursorShapes::pieces(9, 2, 3, png)) host.sendMessage({piece});
  ASSERT_TRUE(pumpUntil([&] { return !shapes.empty(); }));
  EXPECT_EQ(shapes[0], (std::pair<std::uint32_t, Bytes>{9, png}));
  // A held shape is not asked for, unless the application asks.
  host.sendMessage({StreamMessage::Cursor{9, 1, 1, true, 0, 4}});
  later = host.messagesWithin(100ms);
  EXPECT_EQ(std::count(later.begin(), later.end(), StreamMessage::Type::cursorRequest), 0);
  client->requestCursorShape(9);
  request = host.expectMessage<StreamMessage::CursorRequest>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, 9U);
}

TEST_F(StreamClientTest, SessionRequestsGoOutOnlyWhenTheyChangeSomething) {
  FakeHost host(queue.get());
  auto client = makeClient(options(host));
  client->setPrivacy(true);
  connectTrusted(host, client);
  auto privacy = host.expectMessage<StreamMessage::Privacy>();
  ASSERT_TRUE(privacy) << "privacy follows hello once set";
  EXPECT_TRUE(privacy->enabled);
  std::vector<EncodedFrame> frames;
  // Stop the hello repeats with one frame, so that only the requests below are sent.
  EncodedFrame frame;
  frame.isKeyframe = true;
  frame.data = Bytes{0, 0, 0, 1, 0x26};
  for (const auto& packet : frame.packets(0)) host.sendMessage({packet});
  client->onFrame = [&](const EncodedFrame& f) { frames.push_back(f); };
  ASSERT_TRUE(pumpUntil([&] { return !frames.empty(); }));
  host.messagesWithin(50ms);

  client->setScreenSize(65535, 0);  // the clamped size it has: nothing
  client->track(StreamMessage::TrackedArea::frontWindow);
  client->track(StreamMessage::TrackedArea::frontWindow);
  client->track({});
  client->setScreenSize(1024, 768);
  client->selectDisplay(3);
  client->fitFrontWindow();
  pump();
  const auto types = host.messagesWithin(200ms);
  using T = StreamMessage::Type;
  EXPECT_EQ(types, (std::vector<T>{T::track, T::track, T::hello, T::audioEnabled, T::privacy,
                                   T::selectDisplay, T::fitFrontWindow}));
}

// Host verification runs a real probe client on its own queue against a host thread.
struct VerifyCase {
  const char* name;
  bool hostTrustsDevice;
  bool deviceTrustsHost;
  bool expectOtherKey;
  int answerDelayMs;
  double timeoutSeconds;
  std::optional<std::string> expected;
};

class StreamClientVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(StreamClientVerify, AnswersWithTheAddressOnlyForAProvenKey) {
  const auto& c = GetParam();
  FakeHost host;
  auto trusted = std::make_shared<MemoryTrustStore>();
  if (c.deviceTrustsHost) trusted->trust(host.publicKey(), "Computer");
  const Bytes expectedKey = c.expectOtherKey ? Bytes(32, 0x5A) : host.publicKey();
  std::atomic<bool> byeSeen{false};
  std::thread hostThread([&] {
    auto connect = host.expect<Envelope::Connect>(5s);
    if (!connect) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(c.answerDelayMs));
    host.answer(*connect, c.hostTrustsDevice);
    if (!host.expectMessage<StreamMessage::Identify>(3s)) return;
    host.sendMessage({StreamMessage::Identified{}});
    if (host.expectMessage<StreamMessage::Bye>(3s)) byeSeen = true;
  });
  const auto answer = StreamClient::verifyHost(host.endpoint(), expectedKey, c.timeoutSeconds,
                                               DeviceIdentity::generate(), trusted);
  hostThread.join();
  EXPECT_EQ(answer, c.expected);
  if (c.expected) {
    EXPECT_TRUE(byeSeen) << "a probe that got ready says bye";
  }
}

INSTANTIATE_TEST_SUITE_P(
    StreamClient, StreamClientVerify,
    ::testing::Values(VerifyCase{"proven", true, true, false, 0, 5.0, "127.0.0.1"},
                      VerifyCase{"hostNoLongerTrustsDevice", false, true, false, 0, 5.0, std::nullopt},
                      VerifyCase{"deviceDoesNotTrustHost", true, false, false, 0, 5.0, std::nullopt},
                      VerifyCase{"otherKey", true, true, true, 0, 5.0, std::nullopt},
                      VerifyCase{"timeoutBeforeTheAnswer", true, true, false, 600, 0.3, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(StreamClientVerifyNoHost, NobodyAnswersWithinTheTimeout) {
  std::uint16_t port = 0;
  { port = FakeHost().port(); }
  const auto started = std::chrono::steady_clock::now();
  const auto answer =
      StreamClient::verifyHost(UdpEndpoint::loopbackV4(port), Bytes(32, 1), 0.5, DeviceIdentity::generate(),
                               std::make_shared<MemoryTrustStore>());
  EXPECT_FALSE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The input messages and clipboard pieces among `messages`, as "input FIRST [N...]" and
// "clip ID".
std::vector<std::string> inputTrace(const std::vector<StreamMessage>& messages) {
  std::vector<std::string> lines;
  for (const auto& message : messages) {
    if (const auto* input = std::get_if<StreamMessage::Input>(&message.value)) {
      std::string line = "input " + std::to_string(input->firstSequence) + " [";
      for (const auto& event : input->events) {
        if (const auto* key = std::get_if<InputEvent::Key>(&event.value)) {
          line += " " + std::to_string(key->keysym);
        } else if (const auto* paste = std::get_if<InputEvent::Paste>(&event.value)) {
          line += paste->source == InputEvent::PasteSource::image ? " paste image " : " paste ";
          line += std::to_string(paste->transfer);
        }
      }
      lines.push_back(line + " ]");
    } else if (const auto* clip = std::get_if<StreamMessage::Clipboard>(&message.value)) {
      lines.push_back("clip " + std::to_string(clip->transfer));
    } else if (const auto* offer = std::get_if<StreamMessage::TransferOffer>(&message.value)) {
      lines.push_back("offer " + std::to_string(offer->id) + " " + offer->name);
    }
  }
  return lines;
}

InputEvent keyEvent(std::uint32_t keysym) { return InputEvent{InputEvent::Key{keysym, true}}; }

std::vector<StreamMessage::Input> inputsAmong(const std::vector<StreamMessage>& messages) {
  std::vector<StreamMessage::Input> inputs;
  for (const auto& message : messages)
    if (const auto* input = std::get_if<StreamMessage::Input>(&message.value)) inputs.push_back(*input);
  return inputs;
}

// A ready client whose input the fake host reads back.
struct StreamClientInput : StreamClientTest {
  void SetUp() override {
    client = makeClient(options(host));
    connectTrusted(host, client);
    host.allWithin(50ms);
  }
  // What the client sends within a short window after running its queue.
  std::vector<std::string> sent() {
    pump();
    return inputTrace(host.allWithin(100ms));
  }
  void acknowledge(std::uint32_t ack) {
    StreamMessage::Pong pong;
    pong.inputAck = ack;
    pong.inputAllowed = true;
    host.sendMessage(StreamMessage{pong});
    pumpArrival();
  }
  void tick() { queue->advance(StreamClient::tickInterval); }

  FakeHost host{queue.get()};
  std::shared_ptr<StreamClient> client;
};

TEST_F(StreamClientInput, EventsAreResentEachTickUntilAcknowledged) {
  for (std::uint32_t k = 1; k <= 3; ++k) EXPECT_EQ(client->send(keyEvent(100 + k)), k);
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"input 1 [ 101 ]", "input 1 [ 101 102 ]", "input 1 [ 101 102 103 ]"}));
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{"input 1 [ 101 102 103 ]"});
  // An acknowledgement of 0 removes nothing; one of 2 leaves the third.
  acknowledge(0);
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{"input 1 [ 101 102 103 ]"});
  acknowledge(2);
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{"input 3 [ 103 ]"});
  acknowledge(3);
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(StreamClientInput, NumbersWrapAndAnAcknowledgementBeforeTheWrapKeepsTheLaterEvents) {
  StreamClientProbe::setNextInput(*client, 0xFFFFFFFE);
  for (std::uint32_t k = 0; k < 4; ++k) client->send(keyEvent(k));
  pump();
  host.allWithin(100ms);
  // 0 and 1 come after 0xFFFFFFFF: a plain comparison would drop them unsent.
  acknowledge(0xFFFFFFFF);
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{"input 0 [ 2 3 ]"});
  acknowledge(1);
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(StreamClientInput, AtMost48EventsPerMessage) {
  for (std::uint32_t k = 1; k <= 100; ++k) client->send(keyEvent(k));
  pump();
  host.allWithin(100ms);
  tick();
  const auto inputs = inputsAmong(host.allWithin(100ms));
  ASSERT_EQ(inputs.size(), 1u);
  const auto& input = inputs[0];
  EXPECT_EQ(input.firstSequence, 1u);
  EXPECT_EQ(input.events.size(), StreamClient::eventsPerInput);
}

TEST_F(StreamClientInput, TwoThreadsGetDistinctNumbersInQueueOrder) {
  constexpr std::uint32_t perThread = 20;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> numbered[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (std::uint32_t k = 0; k < perThread; ++k) {
        const std::uint32_t keysym = static_cast<std::uint32_t>(t) * 1000 + k;
        numbered[t].emplace_back(client->send(keyEvent(keysym)), keysym);
      }
    });
  for (auto& thread : threads) thread.join();
  std::map<std::uint32_t, std::uint32_t> byNumber;
  for (const auto& list : numbered)
    for (const auto& [number, keysym] : list) byNumber[number] = keysym;
  ASSERT_EQ(byNumber.size(), 2 * perThread);
  EXPECT_EQ(byNumber.begin()->first, 1u);
  EXPECT_EQ(byNumber.rbegin()->first, 2 * perThread);
  pump();
  host.allWithin(100ms);
  tick();
  const auto inputs = inputsAmong(host.allWithin(100ms));
  ASSERT_EQ(inputs.size(), 1u);
  const auto& input = inputs[0];
  ASSERT_EQ(input.events.size(), 2 * perThread);
  for (std::uint32_t i = 0; i < input.events.size(); ++i)
    EXPECT_EQ(std::get<InputEvent::Key>(input.events[i].value).keysym, byNumber[input.firstSequence + i]);
}

TEST_F(StreamClientInput, AReservationHoldsTheEventsBehindItUntilFilled) {
  for (std::uint32_t k = 1; k <= 4; ++k) client->send(keyEvent(k));
  const auto reservation = client->reservePaste();
  EXPECT_EQ(reservation.sequence, 5u);
  client->send(keyEvent(6));
  client->send(keyEvent(7));
  pump();
  host.allWithin(100ms);
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{"input 1 [ 1 2 3 4 ]"});
  acknowledge(4);
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{});
  client->fill(reservation, "pasted");
  const auto messages = host.allWithin(150ms);
  pump();
  const auto trace = inputTrace(messages);
  ASSERT_EQ(trace.size(), 2u);
  // The clip leaves first, then the paste naming it with the events behind it.
  ASSERT_TRUE(trace[0].starts_with("clip "));
  const std::string clip = trace[0].substr(5);
  EXPECT_EQ(trace[1], "input 5 [ paste " + clip + " 6 7 ]");
  // A second fill of the same reservation sends nothing.
  client->fill(reservation, "again");
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(StreamClientInput, AnImageFillOffersTheTransferBeforeThePasteNamingIt) {
  const auto reservation = client->reservePaste();
  client->send(keyEvent(2));
  pump();
  client->fill(reservation, Bytes(5000, 0x89));
  const auto trace = inputTrace(host.allWithin(150ms));
  pump();
  ASSERT_GE(trace.size(), 2u);
  ASSERT_TRUE(trace[0].starts_with("offer ")) << trace[0];
  const std::string id = trace[0].substr(6, trace[0].find(' ', 6) - 6);
  EXPECT_EQ(trace[0], "offer " + id + " " + StreamClient::clipboardImageName);
  EXPECT_EQ(trace[1], "input 1 [ paste image " + id + " 2 ]");
}

TEST_F(StreamClientInput, AnUnfilledReservationExpiresAndALateFillSendsNoContent) {
  const auto reservation = client->reservePaste();
  client->send(keyEvent(2));
  pump();
  queue->advance(StreamClient::reservationLifetime + StreamClient::tickInterval);
  auto trace = inputTrace(host.allWithin(150ms));
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), "input 1 [ paste 0 2 ]");
  client->fill(reservation, "too late");
  tick();
  trace = sent();
  EXPECT_TRUE(
      std::none_of(trace.begin(), trace.end(), [](const std::string& l) { return l.starts_with("clip"); }));
}

TEST_F(StreamClientInput, CancellingAReservationReleasesTheEventsBehindIt) {
  const auto reservation = client->reservePaste();
  client->send(keyEvent(2));
  pump();
  client->cancel(reservation);
  const auto trace = sent();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), "input 1 [ paste 0 2 ]");
}

TEST_F(StreamClientInput, ClipboardTextIsResentUntilAcknowledgedAndHostInfoTellsOfPastes) {
  EXPECT_FALSE(client->hostPastes());
  HostInfo info;
  info.pastes = true;
  host.sendMessage(StreamMessage{info});
  ASSERT_TRUE(pumpUntil([&] { return client->hostPastes(); }));
  client->sendClipboard("copied");
  pump();
  auto trace = inputTrace(host.allWithin(100ms));
  ASSERT_EQ(trace.size(), 1u);
  const std::uint32_t clip = static_cast<std::uint32_t>(std::stoul(trace[0].substr(5)));
  int resent = 0;
  for (int i = 0; i < 3; ++i) {
    tick();
    resent += static_cast<int>(sent().size());
  }
  EXPECT_EQ(resent, 1) << "once every third tick";
  host.sendMessage(StreamMessage{StreamMessage::ClipboardAck{clip}});
  pumpArrival();
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

struct StreamClientInputBeforeReady : StreamClientTest {};

TEST_F(StreamClientInputBeforeReady, EventsWaitForReadyAndAtMost4096AreKept) {
  FakeHost host(queue.get());
  auto client = makeClient(options(host));
  client->send(keyEvent(1));  // before start: numbered and dropped
  trustedHosts->trust(host.publicKey(), "Studio Computer");
  client->start();
  pump();
  auto connect = host.expect<Envelope::Connect>();
  ASSERT_TRUE(connect);
  constexpr std::uint32_t typed = 5000;
  for (std::uint32_t k = 0; k < typed; ++k) client->send(keyEvent(k));
  pump();
  host.answer(*connect, true);
  ASSERT_TRUE(pumpUntil([&] { return !seen.reached.empty(); }));
  queue->advance(StreamClient::tickInterval);
  const auto trace = inputTrace(host.allWithin(150ms));
  ASSERT_FALSE(trace.empty());
  // Numbers 2 to 5001 were given; the oldest 904 were let go.
  const std::uint32_t first = 2 + typed - static_cast<std::uint32_t>(StreamClient::maxPendingInput);
  EXPECT_TRUE(
      trace[0].starts_with("input " + std::to_string(first) + " [ " + std::to_string(first - 2) + " "))
      << trace[0];
}

}  // namespace
}  // namespace halvorn
