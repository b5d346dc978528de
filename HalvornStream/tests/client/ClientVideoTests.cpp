#include <gtest/gtest.h>

#include <numeric>

#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/client/ClientVideo.h"

namespace halvorn {
namespace {

constexpr std::size_t piece = EncodedFrame::maxPacketPayload;
// The virtual clock starts at 12:00:00.000, so times read like a wall clock.
constexpr HostTime noon = 12 * 3600 * nanosecondsPerSecond;
constexpr HostTime at(std::uint64_t ms) { return noon + millisecondsToHostTime(ms); }

// A frame of `dataPackets` packets whose bytes tell frames apart.
EncodedFrame makeFrame(std::uint32_t number, bool keyframe, std::size_t dataPackets = 1) {
  EncodedFrame frame;
  frame.number = number;
  frame.isKeyframe = keyframe;
  frame.captureTime = 1000 + number;
  frame.data.resize((dataPackets - 1) * piece + 99);
  for (std::size_t i = 0; i < frame.data.size(); ++i)
    frame.data[i] = static_cast<std::uint8_t>(number * 7 + i);
  return frame;
}

std::size_t wireBytes(const std::vector<VideoPacket>& packets) {
  return std::accumulate(packets.begin(), packets.end(), std::size_t{0},
                         [](std::size_t sum, const VideoPacket& p) {
                           return sum + p.payload.size() + StreamProtocol::videoHeaderSize;
                         });
}

struct Sent {
  HostTime at;
  StreamMessage message;
};

class ClientVideoTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>(noon);
  std::shared_ptr<ClientVideo> video;
  std::vector<Sent> sent;
  std::vector<EncodedFrame> frames;
  std::vector<std::pair<HostTime, StreamStatistics>> statistics;

  void SetUp() override { make({}); }

  void make(ClientVideo::Options options) {
    video = ClientVideo::make(queue, std::move(options));
    video->onSend = [this](const StreamMessage& message) { sent.push_back({queue->now(), message}); };
    video->onFrame = [this](const EncodedFrame& frame) { frames.push_back(frame); };
    video->onStatistics = [this](const StreamStatistics& s) { statistics.emplace_back(queue->now(), s); };
  }

  void advanceTo(HostTime when) { queue->advanceTo(when); }
  void feed(const VideoPacket& packet) { video->video(packet); }
  void feed(const std::vector<VideoPacket>& packets) {
    for (const auto& packet : packets) feed(packet);
  }
  void feedFrame(const EncodedFrame& frame, int dataPerParity = 0) { feed(frame.packets(dataPerParity)); }

  std::vector<std::uint32_t> frameNumbers() const {
    std::vector<std::uint32_t> numbers;
    for (const auto& frame : frames) numbers.push_back(frame.number);
    return numbers;
  }
  std::vector<std::pair<HostTime, StreamMessage::Retransmit>> retransmits() const {
    std::vector<std::pair<HostTime, StreamMessage::Retransmit>> out;
    for (const auto& s : sent) {
      if (auto r = std::get_if<StreamMessage::Retransmit>(&s.message.value)) out.emplace_back(s.at, *r);
    }
    return out;
  }
  std::vector<std::pair<HostTime, StreamMessage::Report>> reports() const {
    std::vector<std::pair<HostTime, StreamMessage::Report>> out;
    for (const auto& s : sent) {
      if (auto r = std::get_if<StreamMessage::Report>(&s.message.value)) out.emplace_back(s.at, *r);
    }
    return out;
  }
  std::vector<HostTime> keyframeAskTimes() const {
    std::vector<HostTime> out;
    for (const auto& [when, report] : reports()) {
      if (report.wantsKeyframe) out.push_back(when);
    }
    return out;
  }
  // Pong from a host whose clock reads `hostAhead` later than ours; the pong arrives now.
  void pong(std::uint64_t echo, HostTime hostAhead = 0, std::uint32_t kbps = 0) {
    const auto midpoint = echo + (queue->now() - echo) / 2;
    video->pong(StreamMessage::Pong{echo, midpoint + hostAhead, kbps, 60, 0, true});
  }
};

TEST_F(ClientVideoTest, FramesLeaveInOrderAndParityRepairsOneLossPerGroup) {
  std::vector<std::vector<VideoPacket>> stream;
  for (std::uint32_t n = 0; n < 6; ++n) stream.push_back(makeFrame(n, n == 0, 3).packets(2));
  // One data packet lost in a group of frames 2 and 4; frame 3 overtakes frame 2.
  stream[2].erase(stream[2].begin() + 1);
  stream[4].erase(stream[4].begin());
  std::swap(stream[2], stream[3]);
  for (const auto& packets : stream) feed(packets);

  EXPECT_EQ(frameNumbers(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(frames[2], makeFrame(2, false, 3));
  EXPECT_EQ(video->assembler().packetsRecovered(), 2u);
  queue->advance(millisecondsToHostTime(500));
  EXPECT_TRUE(retransmits().empty());
  EXPECT_FALSE(video->repairAt());
}

TEST_F(ClientVideoTest, ALossParityCannotRepairIsAskedForAtTheAssemblersTimeAndFilled) {
  feedFrame(makeFrame(0, true));
  auto packets = makeFrame(1, false, 3).packets(0);
  advanceTo(at(10));
  feed(packets[0]);
  feed(packets[2]);
  // Frame 1 is the newest: its missing packet counts as lost after 30 ms of quiet, and the
  // wake-up comes 1 ms after that.
  ASSERT_EQ(video->repairAt(), at(41));
  advanceTo(at(40));
  EXPECT_TRUE(retransmits().empty());
  advanceTo(at(41));
  ASSERT_EQ(retransmits().size(), 1u);
  EXPECT_EQ(retransmits()[0].first, at(41));
  EXPECT_EQ(retransmits()[0].second, (StreamMessage::Retransmit{1, {1}}));

  packets[1].isRetransmission = true;
  advanceTo(at(45));
  feed(packets[1]);
  EXPECT_EQ(frameNumbers(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(frames[1], makeFrame(1, false, 3));

  // A frame of which nothing came, skipped over by the next one, is asked for whole.
  advanceTo(at(50));
  feedFrame(makeFrame(3, false));
  ASSERT_EQ(video->repairAt(), at(63));
  advanceTo(at(63));
  ASSERT_EQ(retransmits().size(), 2u);
  EXPECT_EQ(retransmits()[1].second, (StreamMessage::Retransmit{2, {}}));
}

struct WakeupCase {
  const char* name;
  // The second packet, 11 to 21 ms after the first: another packet of the same frame, or
  // the first packet of a later one.
  std::uint64_t ms;
  std::uint32_t frame;
  std::uint16_t index;
  HostTime repairAtAfter;
  HostTime firstRequestAt;
  StreamMessage::Retransmit firstRequest;
};

class RepairWakeup : public ClientVideoTest, public ::testing::WithParamInterface<WakeupCase> {};

// Armed for 12:00:00.100; a later deadline leaves it, an earlier one replaces it.
TEST_P(RepairWakeup, OnlyEverMovesEarlier) {
  const auto& c = GetParam();
  feedFrame(makeFrame(0, true));
  advanceTo(at(69));
  feed(makeFrame(1, false, 3).packets(0)[0]);
  ASSERT_EQ(video->repairAt(), at(100));

  advanceTo(at(c.ms));
  feed(makeFrame(c.frame, false, 3).packets(0)[c.index]);
  EXPECT_EQ(video->repairAt(), c.repairAtAfter);
  EXPECT_EQ(queue->pendingDelayed(), 1u);

  advanceTo(at(130));
  ASSERT_FALSE(retransmits().empty());
  EXPECT_EQ(retransmits()[0].first, c.firstRequestAt);
  EXPECT_EQ(retransmits()[0].second, c.firstRequest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepairWakeup,
    ::testing::Values(
        // The frame's quiet restarts: due at .121, but the wake-up at .100 stays and re-arms.
        WakeupCase{"laterDeadline", 90, 1, 1, at(100), at(121), {1, {2}}},
        // Frame 1 is no longer the newest: its allowance drops to 12 ms, due at .081.
        WakeupCase{"earlierDeadline", 80, 2, 0, at(82), at(82), {1, {1, 2}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct KeyframeAskCase {
  const char* name;
  // A pong arriving at `pongAt` ms; it echoes the first asking report when `echoesAsk`,
  // else a report sent `roundTripMs` earlier.
  std::optional<std::uint64_t> pongAt;
  bool echoesAsk;
  std::uint64_t roundTripMs;
  std::vector<std::uint64_t> asksMs;
};

class KeyframeAsks : public ClientVideoTest, public ::testing::WithParamInterface<KeyframeAskCase> {};

// Frames that cannot start decoding keep coming every 10 ms while no keyframe has arrived.
TEST_P(KeyframeAsks, AreSpacedByWhetherTheHostHeardAndTheRoundTrip) {
  const auto& c = GetParam();
  for (std::uint64_t ms = 0; ms <= 1800; ms += 10) {
    advanceTo(at(ms));
    if (c.pongAt && ms == *c.pongAt) pong(c.echoesAsk ? at(0) : at(ms - c.roundTripMs));
    feedFrame(makeFrame(static_cast<std::uint32_t>(ms / 10 + 1), false));
  }
  std::vector<HostTime> expected;
  for (auto ms : c.asksMs) expected.push_back(at(ms));
  EXPECT_EQ(keyframeAskTimes(), expected);
  EXPECT_TRUE(frames.empty());
  // Only keyframe asks went out: no tick ran.
  EXPECT_EQ(reports().size(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyframeAsks,
    ::testing::Values(
        // Unheard, no round trip: 1.5 x 0.4 s + 0.02 s.
        KeyframeAskCase{"unheardWithoutRoundTrip", std::nullopt, false, 0, {0, 620, 1240}},
        // Unheard with a 200 ms round trip: 1.5 x 0.2 + 0.02 = 0.32 s.
        KeyframeAskCase{"unheardWithRoundTrip", 50, false, 200, {0, 320, 640, 960, 1280, 1600}},
        // Heard after 300 ms: max(2.5 x 0.3, 0.5) = 0.75 s, then unheard again: 0.47 s.
        KeyframeAskCase{"heardSlow", 300, true, 0, {0, 750, 1220, 1690}},
        // Heard after 100 ms: at least 0.5 s, then 1.5 x 0.1 + 0.02 = 0.17 s.
        KeyframeAskCase{"heardFast", 100, true, 0, {0, 500, 670, 840, 1010, 1180, 1350, 1520, 1690}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(ClientVideoTest, ReportsEveryTickCarryTheDifferencesSinceTheLastOne) {
  std::size_t bytes = 0;
  for (std::uint32_t n = 0; n < 5; ++n) {
    advanceTo(at(10 * n));
    const auto packets = makeFrame(n, n == 0, 2).packets(0);
    bytes += wireBytes(packets);
    feed(packets);
  }
  advanceTo(at(100));
  video->tick();
  advanceTo(at(105));
  video->tick();  // 5 ms later: the rate is taken over at least 10 ms
  auto packets = makeFrame(5, false, 3).packets(0);
  const auto moreBytes = wireBytes(packets);
  advanceTo(at(150));
  feed(packets);
  advanceTo(at(200));
  video->tick();

  const auto all = reports();
  ASSERT_EQ(all.size(), 3u);
  const auto& first = all[0].second;
  EXPECT_EQ(first.clientTime, at(100));
  EXPECT_EQ(first.framesReceived, 5u);
  EXPECT_EQ(first.framesLost, 0u);
  EXPECT_EQ(first.packetsExpected, 10u);
  EXPECT_EQ(first.packetsMissing, 0u);
  EXPECT_EQ(first.receivedKbps, static_cast<std::uint32_t>(bytes * 8 / 0.1 / 1000));
  EXPECT_EQ(first.receivedBytes, bytes);
  EXPECT_EQ(first.queueMs, 0);
  EXPECT_FALSE(first.roundTripMs);
  EXPECT_FALSE(first.keyframeOnly());
  EXPECT_FALSE(first.wantsKeyframe);

  EXPECT_EQ(all[1].second.framesReceived, 0u);
  EXPECT_EQ(all[1].second.receivedKbps, 0u);
  EXPECT_EQ(all[2].second.framesReceived, 1u);
  EXPECT_EQ(all[2].second.packetsExpected, 3u);
  EXPECT_EQ(all[2].second.receivedKbps, static_cast<std::uint32_t>(moreBytes * 8 / 0.095 / 1000));
  EXPECT_EQ(all[2].second.receivedBytes, bytes + moreBytes);

  // A frame lost whole, skipped by a keyframe, shows once in the lost counts; the round trip
  // joins the report.
  pong(at(190));
  advanceTo(at(210));
  feedFrame(makeFrame(7, true));
  for (std::uint64_t ms = 300; ms <= 1500; ms += 100) {
    advanceTo(at(ms));
    video->tick();
  }
  EXPECT_EQ(frameNumbers().back(), 7u);
  std::uint32_t lost = 0, received = 0;
  for (const auto& [when, report] : reports()) {
    lost += report.framesLost;
    received += report.framesReceived;
  }
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(received, 7u);
  EXPECT_EQ(reports().back().second.roundTripMs, 10);
  EXPECT_FALSE(reports().back().second.keyframeOnly());  // a refresh could start decoding
}

TEST_F(ClientVideoTest, StatisticsOnceASecondWithLatencyOnTheHostsClock) {
  video->config(2000);
  advanceTo(at(20));
  // The host's clock runs 5 s ahead of ours.
  pong(at(10), 5 * nanosecondsPerSecond, 3000);
  ASSERT_EQ(video->hostTimeForLocal(at(20)), at(20) + 5 * nanosecondsPerSecond);
  std::size_t bytes = 0;
  std::uint32_t number = 0;
  for (std::uint64_t ms = 100; ms <= 2500; ms += 100) {
    advanceTo(at(ms - 50));
    // Every frame was captured 30 ms before its packets arrive.
    auto frame = makeFrame(number, number == 0);
    frame.captureTime = *video->hostTimeForLocal(queue->now()) - millisecondsToHostTime(30);
    ++number;
    const auto packets = frame.packets(0);
    if (ms <= 1000) bytes += wireBytes(packets);
    feed(packets);
    advanceTo(at(ms));
    video->tick();
  }
  ASSERT_EQ(statistics.size(), 2u);
  EXPECT_EQ(statistics[0].first, at(1000));
  EXPECT_EQ(statistics[1].first, at(2000));
  const auto& s = statistics[0].second;
  EXPECT_DOUBLE_EQ(s.fps, 10.0);
  EXPECT_DOUBLE_EQ(s.megabitsPerSecond, static_cast<double>(bytes) * 8 / 1e6);
  EXPECT_EQ(s.framesLost, 0u);
  ASSERT_TRUE(s.networkLatencyMs);
  EXPECT_NEAR(*s.networkLatencyMs, 30.0, 1e-6);
  EXPECT_EQ(s.roundTripMs, 10.0);
  EXPECT_EQ(s.hostKbps, 3000u);
  EXPECT_DOUBLE_EQ(statistics[1].second.fps, 10.0);
}

TEST_F(ClientVideoTest, RestartTakesANewAssemblerAndKeepsTheRest) {
  advanceTo(at(10));
  pong(at(0));
  for (std::uint32_t n = 100; n < 103; ++n) feedFrame(makeFrame(n, n == 100));
  feed(makeFrame(103, false, 3).packets(0)[0]);
  const auto bytesBefore = video->reception().totalVideoBytes();
  ASSERT_TRUE(video->repairAt());

  video->restart();
  EXPECT_FALSE(video->repairAt());
  EXPECT_TRUE(video->assembler().needsKeyframe());
  EXPECT_EQ(video->assembler().framesDelivered(), 0u);
  queue->advance(millisecondsToHostTime(500));
  EXPECT_TRUE(retransmits().empty());  // the cancelled wake-up never fired

  // The host starts over from frame 0.
  const auto packets = makeFrame(0, true).packets(0);
  feed(packets);
  video->tick();
  EXPECT_EQ(frameNumbers(), (std::vector<std::uint32_t>{100, 101, 102, 0}));
  const auto report = reports().back().second;
  EXPECT_EQ(report.framesReceived, 1u);  // from the new assembler's zero, not a wrapped difference
  EXPECT_EQ(report.packetsExpected, 1u);
  EXPECT_EQ(report.receivedBytes, bytesBefore + wireBytes(packets));
  EXPECT_EQ(report.roundTripMs, 10);
}

TEST_F(ClientVideoTest, AProbeSendsNoReportsAndNoStatistics) {
  make({.probeOnly = true});
  for (std::uint64_t ms = 0; ms <= 1500; ms += 100) {
    advanceTo(at(ms));
    feedFrame(makeFrame(static_cast<std::uint32_t>(ms + 1), false));
    video->tick();
  }
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(statistics.empty());
}

TEST_F(ClientVideoTest, AfterStopNothingIsSentOrHandedOut) {
  feedFrame(makeFrame(0, true));
  feed(makeFrame(1, false, 3).packets(0)[0]);
  ASSERT_TRUE(video->repairAt());
  video->stop();
  queue->advance(millisecondsToHostTime(500));
  feedFrame(makeFrame(2, false));
  video->tick();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(frameNumbers(), (std::vector<std::uint32_t>{0}));
}

TEST_F(ClientVideoTest, ACallbackMayDropTheVideoPath) {
  // The callback lets go of the only owner while a packet is being handled.
  video->onFrame = [this](const EncodedFrame&) {
    video->stop();
    video.reset();
  };
  std::weak_ptr<ClientVideo> weak = video;
  const auto packets = makeFrame(0, true).packets(0);
  ASSERT_EQ(packets.size(), 1u);
  video->video(packets[0]);
  EXPECT_TRUE(weak.expired());
  queue->advance(millisecondsToHostTime(500));
  EXPECT_TRUE(sent.empty());
}

TEST_F(ClientVideoTest, TheWakeupHoldsItsOwnerWeakly) {
  feedFrame(makeFrame(0, true));
  feed(makeFrame(1, false, 3).packets(0)[0]);
  ASSERT_TRUE(video->repairAt());
  std::weak_ptr<ClientVideo> weak = video;
  video.reset();
  EXPECT_TRUE(weak.expired());
  queue->advance(millisecondsToHostTime(500));
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace halvorn
