// labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HalvornStream/SerialQueue.h"
#include "HalvornTestTools/LossyRelay.h"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;

// A host that echoes every datagram, and a client that counts the echoes, both on loopback
// through the relay.
TEST(LossyRelay, CarriesBothWaysAndDropsItsShare) {
  SerialQueue queue("halvorn.test");
  UdpListener echo(0, queue);
  echo.onNewConnection = [](const std::shared_ptr<UdpConnection>& c) {
    std::weak_ptr<UdpConnection> weak = c;
    c->onReceive = [weak](ByteView d) {
      if (auto flow = weak.lock()) flow->send(d);
    };
  };
  echo.start();
  Impairment lossy;
  lossy.loss = 0.2;
  lossy.seed = 11;
  LossyRelay relay(0, UdpEndpoint::loopbackV4(echo.port()), lossy, Impairment{}, queue);

  std::atomic<std::uint64_t> echoes = 0;
  UdpClientSocket client(UdpEndpoint::loopbackV4(relay.port()), queue);
  client.onReceive = [&](ByteView) { ++echoes; };
  client.start();
  constexpr int sent = 300;
  for (int i = 0; i < sent; ++i) {
    client.send(Bytes{static_cast<std::uint8_t>(i), 1, 2, 3});
    if (i % 10 == 0) std::this_thread::sleep_for(1ms);  // stay within the sockets' buffers
  }
  // The counters are read on the relay's queue, so this polls rather than waits on a signal.
  bool settled = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !settled && std::chrono::steady_clock::now() < deadline;) {
    const auto c = relay.counters();
    settled = c.toHost == sent && echoes == c.toHost - c.toHostDropped;
    if (!settled) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(settled);
  const auto c = relay.counters();
  EXPECT_GT(c.toHostDropped, 30u);
  EXPECT_LT(c.toHostDropped, 90u);
  EXPECT_EQ(c.toClientDropped, 0u);
  client.cancel();
  queue.runSync([&] { echo.cancel(); });
}

}  // namespace
}  // namespace halvorn::testing
