#include <gtest/gtest.h>

#include "HalvornHostKit/server/PaceBucket.h"
#include "HalvornHostKit/server/RetransmitRequests.h"
#include "HalvornHostKit/server/SendHistory.h"

namespace halvorn {
namespace {

constexpr HostTime ms = 1'000'000ULL;

std::vector<VideoPacket> packets(std::uint32_t frame, int count, std::size_t size = 1000) {
  std::vector<VideoPacket> out;
  for (int i = 0; i < count; ++i) {
    VideoPacket p;
    p.frame = frame;
    p.index = static_cast<std::uint16_t>(i);
    p.count = static_cast<std::uint16_t>(count);
    p.payload = Bytes(size, static_cast<std::uint8_t>(i));
    out.push_back(p);
  }
  return out;
}

TEST(SendHistory, OrdinaryFramesLeaveAfter90WhileKeyframesStayApart) {
  SendHistory history;
  HostTime now = 10'000 * ms;
  history.record(0, packets(0, 2), true, now);
  for (std::uint32_t n = 1; n <= 90; ++n) history.record(n, packets(n, 1), false, now + n * ms);
  EXPECT_EQ(history.frameCount(), 90u);
  // Frame 0 left the window but is still held as a keyframe, 2 s on.
  ASSERT_NE(history.lookup(0, now + 2000 * ms), nullptr);
  EXPECT_EQ(history.lookup(0, now + 2000 * ms)->packets.size(), 2u);
  EXPECT_EQ(history.lookup(0, now + 2500 * ms), nullptr);
  // Ordinary frames count for half a second only.
  EXPECT_NE(history.lookup(90, now + 90 * ms + 499 * ms), nullptr);
  EXPECT_EQ(history.lookup(90, now + 90 * ms + 500 * ms), nullptr);
  EXPECT_EQ(history.lookup(1000, now), nullptr);
}

TEST(SendHistory, TheFifthKeptKeyframeEvictsTheOldestAndBytesBoundTheWindow) {
  SendHistory history;
  const HostTime now = 10'000 * ms;
  for (std::uint32_t n = 0; n < 5; ++n) history.record(n, packets(n, 1), true, now + n * 100 * ms);
  EXPECT_EQ(history.keptKeyframeCount(), 4u);
  // Frame 0 is gone from the kept store; it is in the window but too old for an ordinary frame.
  EXPECT_EQ(history.lookup(0, now + 600 * ms), nullptr);
  EXPECT_NE(history.lookup(1, now + 600 * ms), nullptr);

  SendHistory big;
  for (std::uint32_t n = 0; n < 20; ++n) big.record(n, packets(n, 1000, 1144), false, now);
  EXPECT_LE(big.payloadBytes(), SendHistory::largestPayloadBytes);
  EXPECT_EQ(big.frameCount(), SendHistory::largestPayloadBytes / (1000 * 1144));
}

TEST(SendHistory, ANumberRecordedAgainReplacesItsEntryAndItsBytes) {
  SendHistory history;
  const HostTime now = 10'000 * ms;
  history.record(7, packets(7, 3), false, now);
  history.record(7, packets(7, 2), false, now + ms);
  EXPECT_EQ(history.frameCount(), 1u);
  EXPECT_EQ(history.payloadBytes(), 2000u);
  for (std::uint32_t n = 100; n < 189; ++n) history.record(n, packets(n, 1), false, now + 2 * ms);
  // The first mention of 7 left the window; the later one still owns the entry.
  EXPECT_NE(history.lookup(7, now + 3 * ms), nullptr);
}

TEST(PaceBucket, ParametersFollowTheEncoderRate) {
  struct Case {
    std::optional<std::uint32_t> kbps;
    double rate, refill, cap;
  };
  const Case cases[] = {{3000, 375'000, 3'125'000, 64'000},
                        {60'000, 7'500'000, 22'500'000, 500'000},
                        {std::nullopt, 375'000, 3'125'000, 64'000}};
  for (const auto& c : cases) {
    const auto p = PaceBucket::parameters(c.kbps);
    EXPECT_DOUBLE_EQ(p.rate, c.rate);
    EXPECT_DOUBLE_EQ(p.refillRate, c.refill);
    EXPECT_DOUBLE_EQ(p.cap, c.cap);
  }
}

TEST(PaceBucket, StartsFullRefillsWithTimeAndWaitsForOneByte) {
  PaceBucket bucket;
  const HostTime start = 5'000 * ms;
  const double refillRate = bucket.refill(start, 3000);
  EXPECT_DOUBLE_EQ(bucket.tokens(), 64'000);
  bucket.spend(74'000);  // -10,000
  EXPECT_NEAR(hostTimeToSeconds(bucket.waitForOneByte(refillRate)), 10'001.0 / 3'125'000, 1e-6);
  bucket.refill(start + ms, 3000);
  EXPECT_NEAR(bucket.tokens(), -10'000 + 3'125, 1e-6);
  bucket.spend(bucket.tokens() - 0.9999);
  EXPECT_NEAR(hostTimeToSeconds(bucket.waitForOneByte(refillRate)), 0.0005, 1e-9);
  bucket.refill(start, 3000);  // the clock went back: full again
  EXPECT_DOUBLE_EQ(bucket.tokens(), 64'000);
  bucket.spend(1'000'000);
  bucket.refill(start + 1 * ms, 3000);  // a deep debt counts as at most one cap
  EXPECT_NEAR(bucket.tokens(), -64'000 + 3'125, 1e-6);
}

TEST(SendBudget, HoldsBackOrdinaryFramesOverHalfASecondsWorth) {
  const HostTime now = 10'000 * ms;
  SendBudget over;
  over.add(now - 100 * ms, 250'000);  // 2,000,000 bits > 1,725,000
  EXPECT_TRUE(over.overBudget(now, 3000));
  EXPECT_FALSE(over.overBudget(now + 401 * ms, 3000));  // older than half a second now
  SendBudget under;
  under.add(now - 100 * ms, 200'000);
  EXPECT_FALSE(under.overBudget(now, 3000));
}

TEST(RetransmitRequests, MergesPerFrameAndBoundsTheBacklog) {
  RetransmitRequests requests;
  requests.add(5, {1, 2});
  requests.add(6, {0});
  requests.add(5, {2, 3});
  ASSERT_EQ(requests.entries().size(), 2u);
  EXPECT_EQ(requests.entries()[0].indices, (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(requests.indexCount(), 4u);
  std::vector<std::uint16_t> many(500);
  for (std::uint16_t i = 0; i < 500; ++i) many[i] = i;
  for (std::uint32_t frame = 100; frame < 141; ++frame) requests.add(frame, many);
  EXPECT_LE(requests.indexCount(), RetransmitRequests::largestIndexCount);
  EXPECT_EQ(requests.entries().front().frame, 101u);      // the oldest went first
  requests.add(200, std::vector<std::uint16_t>(500, 7));  // repeats count once
  EXPECT_EQ(requests.entries().back().indices.size(), 1u);
}

}  // namespace
}  // namespace halvorn
