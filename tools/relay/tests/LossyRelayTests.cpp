// labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "HalvornStream/base/SerialQueue.h"
#include "HalvornTestTools/LossyRelay.h"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;

// A host that echoes every datagram, and a client that counts the echoes, both on loopback
// through the relay.
class LossyRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo.onNewConnection = [](const std::shared_ptr<UdpConnection>& c) {
      std::weak_ptr<UdpConnection> weak = c;
      c->onReceive = [weak](ByteView d) {
        if (auto flow = weak.lock()) flow->send(d);
      };
    };
    echo.start();
  }
  void TearDown() override {
    if (client) client->cancel();
    queue.runSync([&] { echo.cancel(); });
  }

  LossyRelay& relayWith(const Impairment& toHost) {
    relay =
        std::make_unique<LossyRelay>(0, UdpEndpoint::loopbackV4(echo.port()), toHost, Impairment{}, queue);
    client = std::make_unique<UdpClientSocket>(UdpEndpoint::loopbackV4(relay->port()), queue);
    client->onReceive = [this](ByteView) { ++echoes; };
    client->start();
    return *relay;
  }

  // The counters are read on the relay's queue, so this polls rather than waits on a signal.
  bool waitFor(const std::function<bool(const LossyRelay::Counters&)>& condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
      if (condition(relay->counters())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  SerialQueue queue{"halvorn.test"};
  UdpListener echo{0, queue};
  std::unique_ptr<LossyRelay> relay;
  std::unique_ptr<UdpClientSocket> client;
  std::atomic<std::uint64_t> echoes = 0;
};

TEST_F(LossyRelayTest, CarriesBothWaysAndDropsItsShare) {
  Impairment lossy;
  lossy.loss = 0.2;
  lossy.seed = 11;
  relayWith(lossy);
  constexpr int sent = 300;
  for (int i = 0; i < sent; ++i) {
    client->send(Bytes{static_cast<std::uint8_t>(i), 1, 2, 3});
    if (i % 10 == 0) std::this_thread::sleep_for(1ms);  // stay within the sockets' buffers
  }
  EXPECT_TRUE(
      waitFor([&](const auto& c) { return c.toHost == sent && echoes == c.toHost - c.toHostDropped; }));
  const auto c = relay->counters();
  EXPECT_GT(c.toHostDropped, 30u);
  EXPECT_LT(c.toHostDropped, 90u);
  EXPECT_EQ(c.toClientDropped, 0u);
}

// While the link towards the client is dark the host still gets everything and nothing
// comes back; once it is light again the echoes return.
TEST_F(LossyRelayTest, ABlackOutSilencesTheWayToTheClientOnly) {
  relayWith(Impairment{});
  client->send(Bytes{0});  // opens the flow the black-out applies to
  ASSERT_TRUE(waitFor([&](const auto&) { return echoes == 1; }));
  relay->blackOutToClients(secondsToHostTime(60));
  constexpr int sent = 20;
  for (int i = 1; i <= sent; ++i) client->send(Bytes{static_cast<std::uint8_t>(i)});
  EXPECT_TRUE(waitFor([&](const auto& c) { return c.toClientForced == sent; }));
  const auto c = relay->counters();
  EXPECT_EQ(c.toHost, sent + 1u);
  EXPECT_EQ(c.toHostDropped, 0u);
  EXPECT_EQ(c.toClientDropped, static_cast<std::uint64_t>(sent));
  EXPECT_EQ(echoes, 1u);

  relay->blackOutToClients(0);
  client->send(Bytes{99});
  EXPECT_TRUE(waitFor([&](const auto&) { return echoes == 2; }));
}

TEST_F(LossyRelayTest, ABurstDropsTheNextDatagramsToTheClient) {
  relayWith(Impairment{});
  client->send(Bytes{0});
  ASSERT_TRUE(waitFor([&](const auto&) { return echoes == 1; }));
  relay->dropNextToClients(3);
  for (int i = 1; i <= 5; ++i) client->send(Bytes{static_cast<std::uint8_t>(i)});
  EXPECT_TRUE(waitFor([&](const auto& c) { return c.toClient == 6 && echoes == 3; }));
  const auto c = relay->counters();
  EXPECT_EQ(c.toClientForced, 3u);
  EXPECT_EQ(c.toClientDropped, 3u);
  EXPECT_EQ(c.toHostDropped, 0u);
}

}  // namespace
}  // namespace halvorn::testing
