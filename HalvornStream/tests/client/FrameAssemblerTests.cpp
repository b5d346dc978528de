#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/client/FrameAssembler.h"

namespace halvorn {
namespace {

constexpr std::size_t piece = EncodedFrame::maxPacketPayload;

// A frame that is cut into `dataPackets` packets; its data bytes tell frames apart.
EncodedFrame makeFrame(std::uint32_t number, bool keyframe, std::size_t dataPackets = 1,
                       std::optional<std::uint32_t> refreshBase = std::nullopt) {
  EncodedFrame frame;
  frame.number = number;
  frame.isKeyframe = keyframe;
  frame.captureTime = 1000 + number;
  frame.refreshBase = refreshBase;
  frame.data.resize((dataPackets - 1) * piece + 99);
  for (std::size_t i = 0; i < frame.data.size(); ++i)
    frame.data[i] = static_cast<std::uint8_t>(number * 7 + i);
  return frame;
}

std::vector<VideoPacket> dataOf(const EncodedFrame& frame, int dataPerParity = 0) {
  auto packets = frame.packets(dataPerParity);
  packets.resize(packets.front().count);
  return packets;
}

class Assembly : public testing::Test {
 protected:
  HostTime now() const { return queue.now(); }
  void wait(double seconds) { queue.advance(secondsToHostTime(seconds)); }
  void waitMs(double ms) { wait(ms / 1000); }

  void feed(const VideoPacket& packet) { take(assembler.add(packet, now())); }
  void feed(const std::vector<VideoPacket>& packets) {
    for (const auto& packet : packets) feed(packet);
  }
  void feedFrame(const EncodedFrame& frame, int dataPerParity = 0) { feed(frame.packets(dataPerParity)); }
  void expire() { take(assembler.expire(now())); }
  void take(std::vector<EncodedFrame> frames) {
    for (auto& frame : frames) delivered.push_back(std::move(frame));
  }
  std::vector<std::uint32_t> deliveredNumbers() const {
    std::vector<std::uint32_t> numbers;
    for (const auto& frame : delivered) numbers.push_back(frame.number);
    return numbers;
  }
  // Delivers keyframe `number` so that ordinary frames after it flow.
  void startAt(std::uint32_t number) {
    feedFrame(makeFrame(number, true));
    ASSERT_EQ(deliveredNumbers().back(), number);
    ASSERT_FALSE(assembler.needsKeyframe());
  }

  ManualQueue queue;
  FrameAssembler assembler;
  std::vector<EncodedFrame> delivered;
};

using Numbers = std::vector<std::uint32_t>;

TEST_F(Assembly, WaitsForAKeyframeThenDeliversInOrder) {
  feedFrame(makeFrame(1, false));
  feedFrame(makeFrame(2, false));
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(assembler.pendingFrames(), 0u);

  const EncodedFrame key = makeFrame(3, true, 4);
  feedFrame(key, 8);
  ASSERT_EQ(deliveredNumbers(), Numbers{3});
  EXPECT_EQ(delivered[0], key);
  EXPECT_TRUE(assembler.canStartFromRefresh());
  feedFrame(makeFrame(4, false, 2));
  feedFrame(makeFrame(5, false));
  EXPECT_EQ(deliveredNumbers(), (Numbers{3, 4, 5}));
  EXPECT_EQ(assembler.framesDelivered(), 3u);
  EXPECT_EQ(assembler.packetsExpected(), 7u);
  EXPECT_EQ(assembler.packetsMissing(), 0u);
  EXPECT_EQ(assembler.framesLost(), 0u);
}

TEST_F(Assembly, OutOfOrderPacketsAndFramesLeaveInFrameOrder) {
  startAt(10);
  auto eleven = dataOf(makeFrame(11, false, 3));
  auto twelve = dataOf(makeFrame(12, false, 2));
  feed(twelve[1]);
  feed(eleven[2]);
  feed(twelve[0]);
  EXPECT_EQ(deliveredNumbers(), Numbers{10});  // 12 is complete but waits for 11
  feed(eleven[0]);
  feed(eleven[1]);
  EXPECT_EQ(deliveredNumbers(), (Numbers{10, 11, 12}));
  EXPECT_EQ(delivered[1], makeFrame(11, false, 3));
  EXPECT_EQ(assembler.pendingFrames(), 0u);
}

TEST_F(Assembly, ALostPacketIsRebuiltFromParityWhateverTheArrivalOrder) {
  const EncodedFrame key = makeFrame(1, true, 3);
  auto packets = key.packets(8);  // 3 data, 1 parity
  ASSERT_EQ(packets.size(), 4u);
  std::vector<VideoPacket> arriving = {packets[0], packets[2], packets[3]};
  std::vector<int> order = {0, 1, 2};
  do {
    FrameAssembler fresh;
    std::vector<EncodedFrame> out;
    for (const int i : order) {
      for (auto& frame : fresh.add(arriving[static_cast<std::size_t>(i)], now())) out.push_back(frame);
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], key);
    EXPECT_EQ(fresh.packetsExpected(), 3u);
    EXPECT_EQ(fresh.packetsMissing(), 1u);
    EXPECT_EQ(fresh.packetsRecovered(), 1u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(Assembly, TwoLossesInAGroupWaitForARetransmissionThatRecoversTheOther) {
  const EncodedFrame key = makeFrame(1, true, 4);
  auto packets = key.packets(8);  // one group over all four
  feed(packets[0]);
  feed(packets[3]);
  feed(packets[4]);  // parity
  EXPECT_TRUE(delivered.empty());
  VideoPacket resent = packets[1];
  resent.isRetransmission = true;
  feed(resent);
  ASSERT_EQ(deliveredNumbers(), Numbers{1});
  EXPECT_EQ(delivered[0], key);
  EXPECT_EQ(assembler.packetsMissing(), 2u);  // one recovered, one retransmitted
  EXPECT_EQ(assembler.packetsRecovered(), 1u);
}

TEST_F(Assembly, ADuplicateChangesOnlyTheBytesReceived) {
  startAt(1);
  auto packets = dataOf(makeFrame(2, false, 2));
  feed(packets[0]);
  const auto bytes = assembler.bytesReceived();
  const auto pending = assembler.pendingFrames();
  feed(packets[0]);
  EXPECT_EQ(assembler.bytesReceived(), bytes + static_cast<std::int64_t>(piece + 22));
  EXPECT_EQ(assembler.pendingFrames(), pending);
  feed(packets[1]);
  feed(packets[1]);
  EXPECT_EQ(deliveredNumbers(), (Numbers{1, 2}));
  EXPECT_EQ(assembler.packetsExpected(), 3u);
}

// Frame 11 never comes; 12 has come. With a 50 ms round trip the wait for 11 is 155 ms from
// the moment it was skipped over (or from the previous packet after a long silence).
TEST_F(Assembly, AnUnseenFrameIsGivenUpAfterItsWait) {
  for (const double silence : {0.0, 0.8}) {
    SCOPED_TRACE(silence);
    FrameAssembler fresh;
    assembler = fresh;
    delivered.clear();
    startAt(10);
    wait(silence);
    const HostTime previousPacket = now() - secondsToHostTime(silence);
    feedFrame(makeFrame(12, false));
    const HostTime skippedAt = silence > 0.5 ? previousPacket : now();
    const HostTime deadline = skippedAt + millisecondsToHostTime(155);
    if (now() <= deadline) {
      queue.advanceTo(deadline);
      expire();
      EXPECT_EQ(deliveredNumbers(), Numbers{10});
      EXPECT_FALSE(assembler.needsKeyframe());
    }
    queue.advanceTo(std::max(now(), deadline + 1000));
    expire();
    EXPECT_EQ(assembler.framesLost(), 2u);
    EXPECT_TRUE(assembler.needsKeyframe());
    EXPECT_EQ(assembler.pendingFrames(), 0u);
    // 13 would have been next, but only a start frame restarts delivery now.
    feedFrame(makeFrame(13, false));
    feedFrame(makeFrame(14, true));
    EXPECT_EQ(deliveredNumbers(), (Numbers{10, 14}));
  }
}

TEST_F(Assembly, ARefreshRestartsDeliveryOnlyAgainstTheDecodedKeyframe) {
  struct Case {
    std::uint32_t refreshBase;
    bool restarts;
  };
  for (const Case c : {Case{5, true}, Case{4, false}}) {
    SCOPED_TRACE(c.refreshBase);
    assembler = FrameAssembler();
    delivered.clear();
    startAt(5);
    feed(dataOf(makeFrame(6, false, 2))[0]);  // 6 stays incomplete
    wait(0.2);
    expire();
    ASSERT_TRUE(assembler.needsKeyframe());
    EXPECT_TRUE(assembler.canStartFromRefresh());
    feedFrame(makeFrame(7, false, 1, c.refreshBase));
    feedFrame(makeFrame(8, false));
    EXPECT_EQ(deliveredNumbers(), c.restarts ? (Numbers{5, 7, 8}) : Numbers{5});
    EXPECT_EQ(assembler.needsKeyframe(), !c.restarts);
  }
}

TEST_F(Assembly, AQuietIncompleteKeyframeIsDroppedAfterTwoSeconds) {
  feed(dataOf(makeFrame(1, true, 3))[0]);
  wait(2.0);
  expire();
  EXPECT_EQ(assembler.pendingFrames(), 1u);
  wait(0.001);
  expire();
  EXPECT_EQ(assembler.pendingFrames(), 0u);
  EXPECT_EQ(assembler.packetsExpected(), 3u);
  EXPECT_EQ(assembler.packetsMissing(), 2u);
}

TEST_F(Assembly, FrameNumbersWrap) {
  startAt(0xFFFFFFFE);
  feed(dataOf(makeFrame(0, false))[0]);
  feed(dataOf(makeFrame(1, false))[0]);
  EXPECT_EQ(deliveredNumbers(), Numbers{0xFFFFFFFE});
  feedFrame(makeFrame(0xFFFFFFFF, false));
  EXPECT_EQ(deliveredNumbers(), (Numbers{0xFFFFFFFE, 0xFFFFFFFF, 0, 1}));
  // Frames from before the wrap are now old.
  feedFrame(makeFrame(0xFFFFFFF0, true));
  EXPECT_EQ(delivered.size(), 4u);
  feedFrame(makeFrame(2, false));
  EXPECT_EQ(deliveredNumbers().back(), 2u);
}

TEST_F(Assembly, PacketsFarAheadAreRefusedUnlessKeyframes) {
  struct Case {
    std::uint32_t ahead;
    bool keyframe;
    bool delivered;
    std::uint32_t lost;
  };
  const Case cases[] = {
      {1024, false, false, 0},  // accepted but waits behind the frames before it
      {1025, false, false, 0},  // refused
      {1025, true, true, 1},    // resets, counts one lost frame, restarts there
      {1024, true, true, 90},   // ordinary skip: the frames before it (at most 90 remembered) are lost
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ahead << (c.keyframe ? " keyframe" : ""));
    assembler = FrameAssembler();
    delivered.clear();
    startAt(100);
    const std::uint32_t far = 101 + c.ahead;
    feedFrame(makeFrame(far, c.keyframe));
    EXPECT_EQ(deliveredNumbers().back() == far, c.delivered);
    EXPECT_EQ(assembler.pendingFrames(), !c.delivered && c.ahead == 1024 ? 1u : 0u);
    EXPECT_EQ(assembler.framesLost(), c.lost);
  }
}

TEST_F(Assembly, ANinetyFirstFrameGivesUpTheFrameExpectedNext) {
  startAt(0);
  for (std::uint32_t n = 1; n <= 90; ++n) feed(dataOf(makeFrame(n, false, 2))[0]);
  EXPECT_EQ(assembler.pendingFrames(), 90u);
  EXPECT_FALSE(assembler.needsKeyframe());
  const auto keyframe = dataOf(makeFrame(91, true, 2));
  feed(keyframe[0]);
  // No start frame lay ahead, so all 90 went and delivery resumes after the newest frame,
  // which is this keyframe itself: it is given up with them.
  EXPECT_TRUE(assembler.needsKeyframe());
  EXPECT_EQ(assembler.framesLost(), 90u);
  EXPECT_EQ(assembler.pendingFrames(), 0u);
  feed(keyframe[1]);
  EXPECT_EQ(assembler.pendingFrames(), 0u);
  feedFrame(makeFrame(92, true));
  EXPECT_EQ(deliveredNumbers(), (Numbers{0, 92}));
}

TEST_F(Assembly, AFrameThatWouldOutgrowSixteenMebibytesIsDropped) {
  startAt(0);
  // The largest count a frame may claim, plus parity that pushes it past the frame cap.
  const std::size_t count = FrameAssembler::maxFramePackets;
  const EncodedFrame big = makeFrame(1, false, count);
  const auto packets = big.packets(1);
  ASSERT_EQ(packets.front().count, count);
  for (std::size_t i = 0; i + 1 < count; ++i) feed(packets[i]);
  EXPECT_EQ(assembler.pendingFrames(), 1u);
  feed(packets[count + 1]);  // a parity packet of another group
  EXPECT_EQ(assembler.pendingFrames(), 0u);
  EXPECT_TRUE(assembler.needsKeyframe());
  EXPECT_EQ(assembler.packetsExpected(), 1 + count);
  EXPECT_EQ(assembler.packetsMissing(), 1u);
  // A count that could never fit the cap is refused outright.
  VideoPacket tooMany = packets.back();
  tooMany.frame = 2;
  tooMany.isParity = false;
  tooMany.index = 0;
  tooMany.count = static_cast<std::uint16_t>(count + 1);
  tooMany.payload.assign(piece, 1);
  tooMany.isKeyframe = true;
  feed(tooMany);
  EXPECT_EQ(assembler.pendingFrames(), 0u);
}

TEST_F(Assembly, StoredBytesStayWithinFortyEightMebibytes) {
  // Three nearly full keyframes fit; the fourth frame's packet that would pass the total cap
  // drops that fourth frame and leaves the others.
  const std::size_t count = 14000;
  for (std::uint32_t n = 1; n <= 3; ++n) {
    const auto packets = dataOf(makeFrame(n, true, count));
    feed(std::vector<VideoPacket>(packets.begin(), packets.end() - 1));
  }
  EXPECT_EQ(assembler.pendingFrames(), 3u);
  const auto fourth = dataOf(makeFrame(4, true, count));
  std::size_t taken = 0;
  for (const auto& packet : fourth) {
    feed(packet);
    if (assembler.pendingFrames() != 4) break;
    ++taken;
  }
  const std::size_t room =
      (FrameAssembler::maxStoredBytes - 3 * static_cast<std::int64_t>((count - 1) * piece)) / piece;
  EXPECT_EQ(taken, room);
  EXPECT_EQ(assembler.pendingFrames(), 3u);
  feed(dataOf(makeFrame(1, true, count)).back());
  EXPECT_EQ(deliveredNumbers(), Numbers{1});
}

TEST_F(Assembly, AFrameWhosePayloadDoesNotParseIsNotDeliveredAndStopsTheFollowingOnes) {
  startAt(1);
  // A banded payload with no parts cannot be read.
  VideoPacket broken{.frame = 2, .index = 0, .count = 1, .payload = {0x00}, .inBands = true};
  feed(dataOf(makeFrame(3, false))[0]);
  feed(broken);
  EXPECT_EQ(deliveredNumbers(), Numbers{1});
  EXPECT_EQ(assembler.framesDelivered(), 1u);
  EXPECT_TRUE(assembler.needsKeyframe());
  feedFrame(makeFrame(4, false));
  EXPECT_EQ(deliveredNumbers(), Numbers{1});
  feedFrame(makeFrame(5, true));
  EXPECT_EQ(deliveredNumbers(), (Numbers{1, 5}));
}

// Packets that disagree with their own header or with the frame's first packet never reach
// a frame. Each carries altered bytes and comes before its honest twin, so a misfit that
// slipped in would corrupt or stall the frame.
TEST_F(Assembly, HostilePacketsAreDroppedWithoutHarm) {
  const EncodedFrame two = makeFrame(2, false, 3);
  const auto packets = two.packets(2);  // data 0..2; parity of group 0 = {0, 2}, of group 1 = {1}
  enum class Honest { data, parity };
  struct Case {
    const char* name;
    std::size_t of;
    std::function<void(VideoPacket&)> change;
    Honest rest;
  };
  const Case cases[] = {
      {"another count", 1, [](VideoPacket& p) { p.count = 4; }, Honest::data},
      {"a huge count", 1, [](VideoPacket& p) { p.count = 65535; }, Honest::data},
      {"another group count", 1, [](VideoPacket& p) { p.fecGroups = 1; }, Honest::data},
      {"index beyond count", 1, [](VideoPacket& p) { p.index = 3; }, Honest::data},
      {"a short piece before the last", 1, [](VideoPacket& p) { p.payload.resize(100); }, Honest::data},
      {"a last piece beyond the packet size", 2, [](VideoPacket& p) { p.payload.resize(piece + 1); },
       Honest::data},
      {"an empty last piece", 2, [](VideoPacket& p) { p.payload.clear(); }, Honest::data},
      {"parity under another group count", 4, [](VideoPacket& p) { p.fecGroups = 5; }, Honest::parity},
      {"parity under another count", 4, [](VideoPacket& p) { p.count = 2; }, Honest::parity},
      {"parity index beyond groups", 4, [](VideoPacket& p) { p.index = 2; }, Honest::parity},
      {"an oversized parity payload", 4, [](VideoPacket& p) { p.payload.resize(piece + 3); }, Honest::parity},
      {"a one-byte parity payload", 4, [](VideoPacket& p) { p.payload.resize(1); }, Honest::parity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    assembler = FrameAssembler();
    delivered.clear();
    startAt(1);
    VideoPacket hostile = packets[c.of];
    for (std::size_t i = 2; i < hostile.payload.size(); ++i) hostile.payload[i] ^= 0x5A;
    c.change(hostile);
    feed(packets[0]);
    feed(hostile);
    if (c.rest == Honest::data) {
      feed(packets[1]);
      feed(packets[2]);
    } else {
      feed(packets[2]);
      feed(packets[4]);  // rebuilds packet 1
    }
    ASSERT_EQ(deliveredNumbers(), (Numbers{1, 2}));
    EXPECT_EQ(delivered[1], two);
    EXPECT_EQ(assembler.pendingFrames(), 0u);
  }
  // A packet claiming no data packets at all starts no frame.
  VideoPacket empty = packets[0];
  empty.frame = 3;
  empty.count = 0;
  feed(empty);
  EXPECT_EQ(assembler.pendingFrames(), 0u);
}

TEST_F(Assembly, ParityThatDoesNotAddUpFillsNothing) {
  const EncodedFrame key = makeFrame(1, true, 3);
  auto packets = key.packets(8);
  VideoPacket lying = packets[3];
  lying.payload[0] ^= 0x01;  // names a length one byte off
  feed(packets[0]);
  feed(packets[2]);
  feed(lying);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(assembler.packetsRecovered(), 0u);
  feed(packets[1]);
  ASSERT_EQ(deliveredNumbers(), Numbers{1});
  EXPECT_EQ(delivered[0], key);
}

// --- Retransmission requests and the keyframe wish ---

using Request = FrameAssembler::RetransmissionRequest;

TEST_F(Assembly, AnIncompleteFrameIsAskedForAfterItsGapAllowance) {
  struct Case {
    const char* name;
    bool newest;
    double allowanceMs;
  };
  for (const Case c : {Case{"older than newest", false, 12}, Case{"newest", true, 30}}) {
    SCOPED_TRACE(c.name);
    assembler = FrameAssembler();
    delivered.clear();
    startAt(1);
    const auto two = dataOf(makeFrame(2, false, 3));
    feed(two[0]);
    const HostTime lastPacket = now();
    if (!c.newest) feedFrame(makeFrame(3, false));
    queue.advanceTo(lastPacket + secondsToHostTime(c.allowanceMs / 1000));
    EXPECT_TRUE(assembler.retransmissionRequests(now()).empty());
    EXPECT_EQ(assembler.nextRequestTime(), lastPacket + secondsToHostTime((c.allowanceMs + 1) / 1000));
    queue.advanceTo(*assembler.nextRequestTime());
    EXPECT_EQ(assembler.retransmissionRequests(now()), (std::vector<Request>{{2, {1, 2}}}));
    EXPECT_EQ(assembler.packetsRequested(), 2u);
  }
}

TEST_F(Assembly, ManyMissingPacketsAreAskedForInPiecesOfFiveHundred) {
  startAt(1);
  const auto big = dataOf(makeFrame(2, false, 1201));
  feed(big[0]);
  waitMs(31);
  const auto requests = assembler.retransmissionRequests(now());
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::uint16_t> all;
  for (const auto& r : requests) {
    EXPECT_EQ(r.frame, 2u);
    all.insert(all.end(), r.indices.begin(), r.indices.end());
  }
  EXPECT_EQ(requests[0].indices.size(), 500u);
  EXPECT_EQ(requests[1].indices.size(), 500u);
  EXPECT_EQ(requests[2].indices.size(), 200u);
  std::vector<std::uint16_t> expected(1200);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(assembler.packetsRequested(), 1200u);
}

// The owner's loop: wake at nextRequestTime, send what is due, re-arm. Records when requests
// for one partial frame and one unseen frame went out.
TEST_F(Assembly, RequestsRepeatAtTheirSpacingAtMostFourTimes) {
  startAt(1);
  feed(dataOf(makeFrame(2, false, 2))[0]);  // 2 stays incomplete
  const HostTime firstPacket = now();
  feedFrame(makeFrame(4, false));  // 3 is skipped over
  const HostTime skipped = now();
  std::vector<std::pair<HostTime, Request>> sent;
  std::function<void()> wake = [&] {
    for (auto& r : assembler.retransmissionRequests(now())) sent.emplace_back(now(), r);
    if (const auto at = assembler.nextRequestTime()) queue.postAfter(*at > now() ? *at - now() : 0, wake);
  };
  queue.postAfter(*assembler.nextRequestTime() - now(), wake);
  wait(1.0);

  std::vector<HostTime> forTwo;
  std::vector<HostTime> forThree;
  for (const auto& [at, r] : sent) {
    if (r.frame == 2) {
      EXPECT_EQ(r.indices, std::vector<std::uint16_t>{1});
      forTwo.push_back(at);
    } else {
      EXPECT_EQ(r.frame, 3u);
      EXPECT_TRUE(r.indices.empty());
      forThree.push_back(at);
    }
  }
  ASSERT_EQ(forTwo.size(), 4u);
  ASSERT_EQ(forThree.size(), 4u);
  // Roundtrip 50 ms: spacing 60 ms; first ask 1 ms after 12 ms of quiet.
  EXPECT_EQ(forTwo[0], firstPacket + millisecondsToHostTime(13));
  EXPECT_EQ(forThree[0], skipped + millisecondsToHostTime(13));
  for (const auto* times : {&forTwo, &forThree}) {
    for (std::size_t i = 1; i < times->size(); ++i) {
      EXPECT_EQ((*times)[i] - (*times)[i - 1], millisecondsToHostTime(61));
    }
  }
  EXPECT_EQ(assembler.packetsRequested(), 8u);
  EXPECT_FALSE(assembler.nextRequestTime());
}

// With patience p and a 50 ms round trip, an older frame is due after more than p x 12 ms of
// quiet, or after more than 12 ms once 70 ms have passed since its first packet.
TEST_F(Assembly, PatienceStretchesTheWaitUntilTheFrameIsOld) {
  startAt(1);
  // Patience grows when a requested packet turns up in its first transmission.
  for (std::uint32_t n = 2; n <= 5; ++n) {
    const auto packets = dataOf(makeFrame(n, false, 2));
    feed(packets[0]);
    waitMs(71);
    ASSERT_FALSE(assembler.retransmissionRequests(now()).empty());
    feed(packets[1]);
  }
  const double patience = assembler.patience();
  EXPECT_DOUBLE_EQ(patience, 1.3 * 1.3 * 1.3 * 1.3);

  const auto seven = dataOf(makeFrame(7, false, 3));
  feed(seven[0]);
  const HostTime first = now();
  waitMs(40);
  feed(seven[1]);
  const HostTime last = now();
  feedFrame(makeFrame(8, false));  // 7 is older than newest now; 6 is unseen
  // Quiet 20 ms at age 60 ms: not due; quiet 30 ms at age 70 ms is, before p x 12 ms of quiet.
  queue.advanceTo(last + millisecondsToHostTime(20));
  auto requests = assembler.retransmissionRequests(now());
  EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const Request& r) { return r.frame == 7; }));
  const HostTime dueByAge = first + millisecondsToHostTime(70);
  const HostTime dueByQuiet = last + secondsToHostTime(patience * 0.012);
  ASSERT_LT(dueByAge, dueByQuiet);
  queue.advanceTo(dueByAge + 1000);
  requests = assembler.retransmissionRequests(now());
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const Request& r) {
    return r.frame == 7 && r.indices == std::vector<std::uint16_t>{2};
  }));

  // A retransmission that fills the gap brings patience back down.
  VideoPacket resent = seven[2];
  resent.isRetransmission = true;
  feed(resent);
  EXPECT_DOUBLE_EQ(assembler.patience(), patience * 0.97);
}

TEST_F(Assembly, AnUnseenFrameThatTurnsUpAfterItsRequestRaisesPatience) {
  startAt(1);
  feedFrame(makeFrame(3, false));
  waitMs(13);
  ASSERT_EQ(assembler.retransmissionRequests(now()), (std::vector<Request>{{2, {}}}));
  EXPECT_EQ(assembler.packetsRequested(), 1u);
  feedFrame(makeFrame(2, false));
  EXPECT_DOUBLE_EQ(assembler.patience(), 1.3);
  EXPECT_EQ(deliveredNumbers(), (Numbers{1, 2, 3}));
  EXPECT_FALSE(assembler.nextRequestTime());
}

TEST_F(Assembly, PatienceStaysBetweenOneAndFour) {
  startAt(1);
  for (std::uint32_t n = 2; n < 20; ++n) {
    const auto packets = dataOf(makeFrame(n, false, 2));
    feed(packets[0]);
    waitMs(200);
    assembler.retransmissionRequests(now());
    feed(packets[1]);
  }
  EXPECT_DOUBLE_EQ(assembler.patience(), 4.0);
  for (std::uint32_t n = 20; n < 80; ++n) {
    const auto packets = dataOf(makeFrame(n, false, 2));
    feed(packets[0]);
    VideoPacket resent = packets[1];
    resent.isRetransmission = true;
    feed(resent);
  }
  EXPECT_DOUBLE_EQ(assembler.patience(), 1.0);
}

TEST_F(Assembly, NothingIsDueBeforeTheFirstPacketOrWhenNothingIsMissing) {
  EXPECT_FALSE(assembler.nextRequestTime());
  EXPECT_TRUE(assembler.retransmissionRequests(now()).empty());
  startAt(1);
  feedFrame(makeFrame(2, false, 3));
  EXPECT_FALSE(assembler.nextRequestTime());
  wait(1.0);
  EXPECT_TRUE(assembler.retransmissionRequests(now()).empty());
}

TEST_F(Assembly, AKeyframeIsWantedOnlyWhenNoneIsOnItsWay) {
  EXPECT_TRUE(assembler.wantsKeyframe(now()));  // none being assembled
  const auto key = dataOf(makeFrame(1, true, 4));
  for (std::size_t i = 0; i < 3; ++i) {
    feed(key[i]);
    waitMs(499);
    EXPECT_FALSE(assembler.wantsKeyframe(now()));
  }
  waitMs(1);
  EXPECT_TRUE(assembler.wantsKeyframe(now()));
  feed(key[3]);
  EXPECT_FALSE(assembler.needsKeyframe());
  EXPECT_FALSE(assembler.wantsKeyframe(now()));
}

}  // namespace
}  // namespace halvorn
