#include <gtest/gtest.h>

#include "HalvornHostKit/server/RateController.h"

namespace halvorn {
namespace {

constexpr HostTime ms = 1'000'000ULL;

// Drives a controller the way the host does: the encoder takes every new rate at once.
struct Link {
  RateController controller;
  RateController::Context context;
  std::uint64_t clientTime = 1;

  Link(std::uint32_t kbps, std::uint32_t maxKbps) {
    context.now = 100'000 * ms;
    context.kbps = kbps;
    context.maxKbps = maxKbps;
    context.clientRefreshes = true;
  }

  StreamMessage::Report report() {
    StreamMessage::Report r;
    r.clientTime = clientTime++;
    r.framesReceived = 30;
    return r;
  }

  RateController::Decision feed(const StreamMessage::Report& r, HostTime after = 0) {
    context.now += after;
    auto decision = controller.handleReport(r, context);
    if (decision.newKbps) context.kbps = *decision.newKbps;
    return decision;
  }
};

TEST(RateController, ParityFollowsTheSmoothedMissRate) {
  Link link(3000, 60'000);
  auto r = link.report();
  r.packetsExpected = 0;
  r.packetsMissing = 50;
  link.feed(r);
  EXPECT_EQ(link.controller.missRate(), 0);
  EXPECT_EQ(link.controller.dataPerParity(), 8);
  r.packetsExpected = 100;
  r.packetsMissing = 2;
  link.feed(r);
  EXPECT_NEAR(link.controller.missRate(), 0.004, 1e-12);
  EXPECT_EQ(link.controller.dataPerParity(), 10);
  // A peer that claims more missing than expected cannot push the rate above one.
  r.packetsMissing = 4'000'000'000u;
  for (int i = 0; i < 50; ++i) link.feed(r);
  EXPECT_LE(link.controller.missRate(), 1.0);
  EXPECT_EQ(link.controller.dataPerParity(), 3);
}

TEST(RateController, KeyframeWishesAreSpacedByTheLastKeyframesSendTime) {
  Link link(3000, 60'000);
  link.context.lastKeyframeBytes = 150'000;  // 0.4 s at 3000 kbit/s: spacing 0.8 s
  auto r = link.report();
  r.wantsKeyframe = true;
  link.context.lastKeyframe = link.context.now - 500 * ms;
  EXPECT_FALSE(link.feed(r).keyframeHonoured);
  link.context.lastKeyframe = link.context.now - 900 * ms;
  const auto honoured = link.feed(r);
  EXPECT_TRUE(honoured.keyframeHonoured);
  EXPECT_TRUE(honoured.wantsRefresh);
  EXPECT_FALSE(honoured.wantsKeyframe);
  // keyframeOnly travels behind roundTripMs.
  r.roundTripMs = 20;
  r.setKeyframeOnly(true);
  const auto keyOnly = link.feed(r);
  EXPECT_TRUE(keyOnly.wantsKeyframe);
  EXPECT_FALSE(keyOnly.wantsRefresh);
}

TEST(RateController, SlowStartGrowsByHalfUpToTheCeiling) {
  Link link(3000, 60'000);
  std::vector<std::uint32_t> rates;
  for (int i = 0; i < 9; ++i) {
    link.feed(link.report(), 300 * ms);
    rates.push_back(link.context.kbps);
  }
  EXPECT_EQ(rates, (std::vector<std::uint32_t>{4500, 6750, 10125, 15187, 22780, 34170, 51255, 60000, 60000}));
  EXPECT_FALSE(link.controller.slowStart());
  // Growth waits max(0.25 s, 1.2 x round trip) between steps.
  Link spaced(3000, 60'000);
  spaced.feed(spaced.report(), 300 * ms);
  spaced.feed(spaced.report(), 200 * ms);
  EXPECT_EQ(spaced.context.kbps, 4500u);
}

TEST(RateController, DecreasesOnQueueAndLoss) {
  struct Case {
    std::uint32_t from;
    std::optional<std::uint16_t> queueMs;
    std::uint32_t framesLost;
    std::uint32_t to;
  };
  // Slow-start exit on a queue of 26 ms or more: two thirds, 1000 below 1500.
  // Lost frames without a queue figure: four fifths, 1000 below 1250; 1000 stays 1000.
  const Case cases[] = {{6000, 30, 0, 4000},
                        {1200, 30, 0, 1000},
                        {3000, std::nullopt, 2, 2400},
                        {1200, std::nullopt, 1, 1000},
                        {1000, std::nullopt, 1, 1000}};
  for (const auto& c : cases) {
    Link link(c.from, 60'000);
    auto r = link.report();
    r.queueMs = c.queueMs;
    r.framesLost = c.framesLost;
    const auto decision = link.feed(r, 400 * ms);
    EXPECT_EQ(decision.newKbps, c.to) << c.from;
    EXPECT_FALSE(link.controller.slowStart());
  }
}

TEST(RateController, TwoQueueReportsAboveFortyInARowDecrease) {
  Link link(5000, 60'000);
  auto exit = link.report();
  exit.queueMs = 30;
  link.feed(exit, 400 * ms);  // leaves slow start: 3333
  ASSERT_EQ(link.context.kbps, 3333u);
  auto high = link.report();
  high.queueMs = 50;
  EXPECT_FALSE(link.feed(high, 400 * ms).newKbps);  // counts once
  auto calm = link.report();
  calm.queueMs = 40;
  link.feed(calm, 100 * ms);                        // resets the count
  EXPECT_FALSE(link.feed(high, 100 * ms).newKbps);  // counts once again
  EXPECT_EQ(link.feed(high, 100 * ms).newKbps, 3333u * 4 / 5);
}

TEST(RateController, AdditiveIncreaseWaitsAfterADecrease) {
  Link link(12'500, 60'000);
  auto lost = link.report();
  lost.framesLost = 1;
  link.feed(lost, 400 * ms);  // 10000, slow start over
  ASSERT_EQ(link.context.kbps, 10'000u);
  EXPECT_FALSE(link.feed(link.report(), 1000 * ms).newKbps);  // 1.0 s after the decrease
  EXPECT_EQ(link.feed(link.report(), 600 * ms).newKbps, 11'000u);
  EXPECT_FALSE(link.feed(link.report(), 300 * ms).newKbps);  // 0.5 s between increases
}

TEST(RateController, AGrowingQueueInFlightCutsTheRateToWhatWasDelivered) {
  Link link(8000, 60'000);
  link.controller.startClient();
  // The host sends 1,000,000 bytes a second; the client receives only 400,000.
  std::uint64_t received = 0;
  std::optional<std::uint32_t> cut;
  for (int i = 1; i <= 40 && !cut; ++i) {
    link.context.totalVideoSent += 100'000;
    received += 40'000;
    auto r = link.report();
    r.receivedBytes = received;
    r.roundTripMs = 50;
    r.queueMs = 10;
    cut = link.feed(r, 100 * ms).newKbps;
  }
  ASSERT_TRUE(cut);
  EXPECT_NEAR(*cut, 0.85 * 400'000 * 8 / 1000, 100);  // 85 % of 3200 kbit/s
  EXPECT_FALSE(link.controller.slowStart());
}

// A client that keeps up with everything sent: every report carries delivery figures.
std::vector<std::uint32_t> growWithDelivery(Link& link, int reports) {
  std::vector<std::uint32_t> rates;
  std::uint64_t received = link.context.totalVideoSent;
  for (int i = 0; i < reports; ++i) {
    const std::uint64_t sent = link.context.kbps * 125ULL * 3 / 10;  // what the rate allows in 0.3 s
    link.context.totalVideoSent += sent;
    received += sent;
    auto r = link.report();
    r.receivedBytes = received;
    r.roundTripMs = 20;
    r.queueMs = 0;
    link.feed(r, 300 * ms);
    rates.push_back(link.context.kbps);
  }
  return rates;
}

TEST(RateController, ANewClientStartsAfreshEvenWhenItsClockReadsLower) {
  Link link(3000, 60'000);
  link.clientTime = 9'000'000'000'000;  // the first device has been up for hours
  growWithDelivery(link, 12);
  auto lost = link.report();
  lost.framesLost = 3;
  link.feed(lost, 400 * ms);  // a known limit, slow start over
  ASSERT_FALSE(link.controller.slowStart());

  // A second device, just booted, replaces it; the host starts it at 3000 kbit/s with
  // nothing sent so far.
  link.controller.startClient();
  link.context.kbps = 3000;
  link.context.totalVideoSent = 0;
  link.clientTime = 1'000'000;
  EXPECT_TRUE(link.controller.slowStart());
  // Growth waits for a delivery sample half a second old.
  const auto rates = growWithDelivery(link, 5);
  EXPECT_EQ(rates, (std::vector<std::uint32_t>{3000, 3000, 4500, 6750, 10125}));
  EXPECT_TRUE(link.controller.slowStart());
}

TEST(RateController, AQueueDecreaseAboveTheCurrentRateChangesNothing) {
  Link link(3000, 60'000);
  // The client receives everything sent, but the flight grows: it proposes a higher rate.
  std::uint64_t received = 0;
  for (int i = 1; i <= 30; ++i) {
    link.context.totalVideoSent += 100'000 + static_cast<std::uint64_t>(i) * 20'000;
    received += 100'000;
    auto r = link.report();
    r.receivedBytes = received;
    r.queueMs = 25;  // no increase
    link.context.now += 100 * ms;
    const auto decision = link.controller.handleReport(r, link.context);
    EXPECT_FALSE(decision.newKbps);
  }
  EXPECT_EQ(link.context.kbps, 3000u);
  EXPECT_FALSE(link.controller.slowStart());  // the queue was seen, even if not acted on
}

}  // namespace
}  // namespace halvorn
