#include <gtest/gtest.h>

#include <random>

#include "HalvornStream/wire/EncodedFrame.h"

namespace halvorn {
namespace {

// A plain frame whose payload is exactly `size` bytes: one empty parameter-set block, then data.
EncodedFrame plainFrameOfPayloadSize(std::size_t size, std::uint32_t seed = 1) {
  EncodedFrame frame;
  frame.number = 77;
  frame.captureTime = 123'456'789;
  std::mt19937 random(seed);
  frame.data.resize(size - 1);
  for (auto& byte : frame.data) byte = static_cast<std::uint8_t>(random());
  return frame;
}

std::vector<std::vector<std::uint16_t>> groupMembers(const std::vector<VideoPacket>& packets) {
  std::vector<std::vector<std::uint16_t>> groups;
  const auto count = packets.front().count;
  const auto g = packets.front().fecGroups;
  for (unsigned j = 0; j < g; ++j) {
    groups.emplace_back();
    for (unsigned i = j; i < count; i += g) groups.back().push_back(static_cast<std::uint16_t>(i));
  }
  return groups;
}

TEST(FramePayload, EmptyFrameIsOneByteAndGetsOneDataAndOneParityPacket) {
  const EncodedFrame frame{.number = 9, .isKeyframe = true, .captureTime = 5};
  EXPECT_EQ(frame.payload(), Bytes{0x00});
  const auto packets = frame.packets(8);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], (VideoPacket{.frame = 9,
                                     .index = 0,
                                     .count = 1,
                                     .isKeyframe = true,
                                     .captureTime = 5,
                                     .payload = {0x00},
                                     .fecGroups = 1}));
  EXPECT_TRUE(packets[1].isParity);
  EXPECT_EQ(packets[1].index, 0);
  EXPECT_EQ(packets[1].payload, (Bytes{0x00, 0x01, 0x00}));
}

TEST(FramePayload, PacketCountAndGroupsFollowPayloadSizeAndDataPerParity) {
  struct Case {
    std::size_t payloadSize;
    int dataPerParity;
    std::size_t count;
    std::size_t groups;
    std::size_t lastPieceSize;
  };
  const Case cases[] = {
      {1144, 8, 1, 1, 1144},
      {1145, 8, 2, 1, 1},
      {1144 * 10, 3, 10, 4, 1144},
      {1144 * 300, 1, 300, 255, 1144},
      {5000, 0, 5, 0, 5000 - 4 * 1144},
      {5000, -3, 5, 0, 5000 - 4 * 1144},
      {1144 * 16 + 1, 8, 17, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.payloadSize << " bytes, dataPerParity " << c.dataPerParity);
    const EncodedFrame frame = plainFrameOfPayloadSize(c.payloadSize);
    const auto packets = frame.packets(c.dataPerParity);
    ASSERT_EQ(packets.size(), c.count + c.groups);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].count, c.count);
      EXPECT_EQ(packets[i].fecGroups, c.groups);
      EXPECT_EQ(packets[i].isParity, i >= c.count);
      EXPECT_EQ(packets[i].index, i < c.count ? i : i - c.count);
    }
    EXPECT_EQ(packets[c.count - 1].payload.size(), c.lastPieceSize);
    Bytes joined;
    for (std::size_t i = 0; i < c.count; ++i) append(joined, packets[i].payload);
    EXPECT_EQ(joined, frame.payload());
  }
}

TEST(FramePayload, ParityGroupsInterleave) {
  const auto ten = plainFrameOfPayloadSize(1144 * 10).packets(3);
  EXPECT_EQ(groupMembers(ten),
            (std::vector<std::vector<std::uint16_t>>{{0, 4, 8}, {1, 5, 9}, {2, 6}, {3, 7}}));

  const auto many = plainFrameOfPayloadSize(1144 * 300).packets(1);
  const auto groups = groupMembers(many);
  ASSERT_EQ(groups.size(), 255u);
  EXPECT_EQ(groups[0], (std::vector<std::uint16_t>{0, 255}));
  EXPECT_EQ(groups[44], (std::vector<std::uint16_t>{44, 299}));
  EXPECT_EQ(groups[45], (std::vector<std::uint16_t>{45}));
}

TEST(FramePayload, HeaderFieldsAreCopiedToEveryPacket) {
  EncodedFrame frame = plainFrameOfPayloadSize(3000);
  frame.isReference = true;
  frame.refreshBase = 41;
  for (const auto& packet : frame.packets(2)) {
    EXPECT_EQ(packet.frame, 77u);
    EXPECT_EQ(packet.captureTime, 123'456'789u);
    EXPECT_FALSE(packet.isKeyframe);
    EXPECT_TRUE(packet.isReference);
    EXPECT_EQ(packet.refreshBase, 41u);
    EXPECT_FALSE(packet.inBands);
    EXPECT_FALSE(packet.isRetransmission);
  }
  frame.parts = std::vector<EncodedFrame::Part>{{true, {}, {1, 2, 3}}};
  for (const auto& packet : frame.packets(2)) EXPECT_TRUE(packet.inBands);
}

TEST(FramePayload, PayloadBeyondThe16BitPacketCountIsRefused) {
  EncodedFrame frame;
  frame.data.resize(EncodedFrame::maxPayload - 1);  // plus the count byte: exactly the largest payload
  const auto largest = frame.packets(0);
  ASSERT_EQ(largest.size(), 65535u);
  EXPECT_EQ(largest.back().count, 65535);
  EXPECT_EQ(largest.back().index, 65534);
  frame.data.push_back(0);
  EXPECT_TRUE(frame.packets(0).empty());
  EXPECT_TRUE(frame.packets(8).empty());
}

TEST(FramePayload, FramesTheLayoutCannotExpressAreRefused) {
  EncodedFrame tooManySets;
  tooManySets.parameterSets.assign(256, Bytes{1});
  EncodedFrame oversizedSet;
  oversizedSet.parameterSets.push_back(Bytes(65536, 7));
  EncodedFrame tooManyParts;
  tooManyParts.parts = std::vector<EncodedFrame::Part>(256, EncodedFrame::Part{false, {}, {1}});
  EncodedFrame oversizedPartSet;
  oversizedPartSet.parts = std::vector<EncodedFrame::Part>{{true, {Bytes(65536, 1)}, {1}}};
  for (const EncodedFrame* frame : {&tooManySets, &oversizedSet, &tooManyParts, &oversizedPartSet}) {
    EXPECT_TRUE(frame->payload().empty());
    EXPECT_TRUE(frame->packets(4).empty());
  }
  EncodedFrame largestSet;
  largestSet.parameterSets.assign(255, Bytes(65535, 3));
  EXPECT_EQ(largestSet.payload().size(), 1 + 255 * (2 + 65535u));
}

TEST(FramePayload, PlainAndBandedFramesReadBackEqual) {
  EncodedFrame plain{.number = 0xFFFFFFFF,
                     .isKeyframe = true,
                     .captureTime = 99,
                     .parameterSets = {{0x40, 0x01}, {}, {0x42, 0x01, 0x01}},
                     .data = {0, 0, 0, 2, 0x26, 0x01}};
  const auto plainBack =
      EncodedFrame::fromPayload(plain.number, true, 99, plain.payload(), false, std::nullopt, false);
  EXPECT_EQ(plainBack, plain);

  EncodedFrame banded{.number = 3, .captureTime = 7, .isReference = true, .refreshBase = 2};
  banded.parts = std::vector<EncodedFrame::Part>{
      {true, {{0x40}, {0x42}}, {0, 0, 0, 1, 0x26}}, EncodedFrame::Part::unchanged(), {false, {}, {9, 9}}};
  const Bytes bandedPayload = banded.payload();
  // part 0: flags, 2 sets, data length 5; part 1 (unchanged): all zero; part 2: 2 data bytes.
  const Bytes expected = {3, 1,    2, 0, 1, 0x40, 0, 1, 0x42, 0, 0, 0, 5, 0, 0, 0,
                          1, 0x26, 0, 0, 0, 0,    0, 0, 0,    0, 0, 0, 0, 2, 9, 9};
  EXPECT_EQ(bandedPayload, expected);
  EXPECT_EQ(EncodedFrame::fromPayload(3, false, 7, bandedPayload, true, 2, true), banded);
}

TEST(FramePayload, ReaderRejectsPayloadsThatBreakTheirLayout) {
  struct Case {
    const char* name;
    Bytes payload;
    bool inBands;
    bool reads;
  };
  const Case cases[] = {
      {"empty plain", {}, false, false},
      {"empty banded", {}, true, false},
      {"plain, no sets, no data", {0x00}, false, true},
      {"set announced as 5 bytes, 1 present", {0x01, 0x00, 0x05, 0x41}, false, false},
      {"set length cut in half", {0x01, 0x00}, false, false},
      {"one set, nothing after it", {0x01, 0x00, 0x01, 0x41}, false, true},
      {"banded, part count 0", {0x00}, true, false},
      {"banded, part count 5", {0x05, 0, 0, 0, 0, 0, 0}, true, false},
      {"banded, one empty part", {0x01, 0, 0, 0, 0, 0, 0}, true, true},
      {"banded, byte after the last part", {0x01, 0, 0, 0, 0, 0, 0, 0xAA}, true, false},
      {"banded, data length beyond the payload", {0x01, 0, 0, 0, 0, 0, 2, 0xAA}, true, false},
      {"banded, data length cut", {0x01, 0, 0, 0, 0}, true, false},
      {"banded, flag byte of the second part missing", {0x02, 0, 0, 0, 0, 0, 0}, true, false},
      {"banded, four parts",
       {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       true,
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodedFrame::fromPayload(1, false, 0, c.payload, false, std::nullopt, c.inBands).has_value(),
              c.reads)
        << c.name;
  }
}

TEST(FramePayload, PartFlagBitZeroAloneMarksAKeyframe) {
  for (const auto& [flag, keyframe] : {std::pair{0x02, false}, {0x03, true}, {0xFE, false}, {0x01, true}}) {
    const Bytes payload = {0x01, static_cast<std::uint8_t>(flag), 0, 0, 0, 0, 1, 0x55};
    const auto frame = EncodedFrame::fromPayload(1, false, 0, payload, false, std::nullopt, true);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->parts->at(0).isKeyframe, keyframe) << flag;
  }
}

TEST(BandFrames, OneFramePerBandAndNothingForAnUnchangedBand) {
  EncodedFrame frame{.number = 12, .captureTime = 34, .isReference = true, .refreshBase = 10};
  frame.parts = std::vector<EncodedFrame::Part>{
      {true, {{0x40}}, {1}}, EncodedFrame::Part::unchanged(), {false, {}, {2, 3}}};
  const auto bands = frame.bandFrames();
  ASSERT_EQ(bands.size(), 3u);
  EXPECT_EQ(
      bands[0],
      (EncodedFrame{
          .number = 12, .isKeyframe = true, .captureTime = 34, .parameterSets = {{0x40}}, .data = {1}}));
  EXPECT_FALSE(bands[1]);
  EXPECT_EQ(bands[2], (EncodedFrame{.number = 12, .captureTime = 34, .data = {2, 3}}));

  frame.parts->clear();
  EXPECT_TRUE(frame.bandFrames().empty());
  EXPECT_TRUE(EncodedFrame::Part::unchanged().isUnchanged());
  EXPECT_FALSE((EncodedFrame::Part{false, {}, {0}}.isUnchanged()));

  const EncodedFrame plain{.number = 5, .isKeyframe = true, .data = {1, 2}, .refreshBase = std::nullopt};
  EXPECT_EQ(plain.bandFrames(), (std::vector<std::optional<EncodedFrame>>{plain}));
}

}  // namespace
}  // namespace halvorn
