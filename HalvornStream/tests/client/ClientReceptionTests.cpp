#include <gtest/gtest.h>

#include "HalvornStream/client/ClientReception.h"

namespace halvorn {
namespace {

constexpr HostTime ms = 1'000'000ULL;
constexpr HostTime start = 1'000'000 * ms;

TEST(ClientReception, ReportsDifferencesAndRateOverAtLeastTenMilliseconds) {
  ClientReception reception(start);
  ReceptionCounters counters;
  counters.framesDelivered = 10;
  counters.bytesReceived = 10'000;
  counters.packetsExpected = 100;
  counters.packetsMissing = 3;
  auto first = reception.makeReport(counters, false, true, start + 100 * ms);
  EXPECT_EQ(first.framesReceived, 10u);
  EXPECT_EQ(first.packetsMissing, 3u);
  EXPECT_EQ(first.receivedKbps, 800u);  // 80,000 bits over 0.1 s
  EXPECT_FALSE(first.roundTripMs);
  EXPECT_FALSE(first.keyframeOnly());
  EXPECT_EQ(first.queueMs, 0);
  counters.framesDelivered = 12;
  counters.bytesReceived = 11'000;
  auto second = reception.makeReport(counters, false, true, start + 105 * ms);
  EXPECT_EQ(second.framesReceived, 2u);
  EXPECT_EQ(second.receivedKbps, 800u);  // 8,000 bits over 0.01 s, not 0.005 s
  // Counters wrap instead of failing.
  reception.restartCounters();
  counters.framesDelivered = 1;
  EXPECT_EQ(reception.makeReport(counters, false, true, start + 200 * ms).framesReceived, 1u);
}

TEST(ClientReception, KeyframeAsksAreSpacedUntilHeardAndAfter) {
  ClientReception reception(start);
  ReceptionCounters counters;
  HostTime now = start;
  const auto asking = reception.makeReport(counters, true, false, now);
  ASSERT_TRUE(asking.wantsKeyframe);
  // Unheard, no round trip known: 1.5 x 0.4 s + 0.02 s = 0.62 s.
  EXPECT_FALSE(reception.shouldAskKeyframe(true, now + 619 * ms));
  EXPECT_TRUE(reception.shouldAskKeyframe(true, now + 620 * ms));
  // The host echoes the asking report: now heard, and the next ask waits 2.5 x 20 ms, at least 0.5 s.
  reception.pong(asking.clientTime, 5'000 * ms, 3000, now + 20 * ms);
  EXPECT_FALSE(reception.shouldAskKeyframe(true, now + 499 * ms));
  EXPECT_TRUE(reception.shouldAskKeyframe(true, now + 500 * ms));
  EXPECT_FALSE(reception.shouldAskKeyframe(false, now + 5000 * ms));
}

TEST(ClientReception, TheFastestPongSetsTheClockMapping) {
  ClientReception reception(start);
  EXPECT_FALSE(reception.hostTimeForLocal(start));
  reception.pong(0, 1, 3000, start);  // echo 0 measures nothing
  EXPECT_FALSE(reception.lastRoundTrip());
  reception.pong(start + 10 * ms, 1, 3000, start);  // from the future
  EXPECT_FALSE(reception.lastRoundTrip());
  // 20 ms round trip; the host stamped 500 s at the midpoint.
  reception.pong(start, 500'000 * ms, 3000, start + 20 * ms);
  EXPECT_EQ(reception.lastRoundTrip(), 20 * ms);
  EXPECT_EQ(reception.hostTimeForLocal(start + 10 * ms), 500'000 * ms);
  // A slower exchange updates the round trip only.
  reception.pong(start + 100 * ms, 900'000 * ms, 4000, start + 140 * ms);
  EXPECT_EQ(reception.lastRoundTrip(), 40 * ms);
  EXPECT_EQ(reception.hostTimeForLocal(start + 10 * ms), 500'000 * ms);
  EXPECT_EQ(reception.hostKbps(), 4000u);
  EXPECT_FALSE(reception.hostTimeForLocal(0xFFFF'FFFF'FFFF'FFFFULL));
}

TEST(ClientReception, QueueDelayIsTheMedianAboveTheLowerFifthOfTenSeconds) {
  ClientReception reception(start);
  // Host and device clocks agree: offset 0 after a pong stamped at the midpoint.
  reception.pong(start, start + 5 * ms, 3000, start + 10 * ms);
  HostTime now = start + 10 * ms;
  std::uint32_t number = 0;
  auto frameWithDelay = [&](double delayMs) {
    EncodedFrame frame;
    frame.number = number++;
    frame.captureTime = now;
    const HostTime arrival = now + static_cast<HostTime>(delayMs * 1e6);
    reception.notePacket(frame.number, 1000, arrival);
    reception.noteFrame(frame, arrival);
    now = arrival;
  };
  ReceptionCounters counters;
  for (double delay : {30.0, 31.0}) {
    frameWithDelay(delay);
    reception.makeReport(counters, false, true, now);
  }
  frameWithDelay(80);
  EXPECT_EQ(reception.makeReport(counters, false, true, now).queueMs, 50);
  EXPECT_EQ(reception.totalVideoBytes(), 3u * 1022);
}

TEST(ClientReception, StatisticsOncePerWindow) {
  ClientReception reception(start);
  for (std::uint32_t n = 0; n < 90; ++n) {
    reception.notePacket(n, 1'500'000 / 90 - 22, start + n * ms);
    EncodedFrame frame;
    frame.number = n;
    reception.noteFrame(frame, start + n * ms);
  }
  ReceptionCounters counters;
  counters.framesLost = 4;
  EXPECT_FALSE(reception.statisticsTick(counters, start + 999 * ms));
  const auto stats = reception.statisticsTick(counters, start + 1500 * ms);
  ASSERT_TRUE(stats);
  EXPECT_DOUBLE_EQ(stats->fps, 60);
  EXPECT_NEAR(stats->megabitsPerSecond, 8, 0.01);
  EXPECT_EQ(stats->framesLost, 4u);
  EXPECT_FALSE(stats->networkLatencyMs);  // no clock mapping yet
  EXPECT_FALSE(reception.statisticsTick(counters, start + 2000 * ms));
}

}  // namespace
}  // namespace halvorn
