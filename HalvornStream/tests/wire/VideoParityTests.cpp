#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "HalvornStream/wire/EncodedFrame.h"

namespace halvorn {
namespace {

constexpr std::size_t piece = EncodedFrame::maxPacketPayload;

// A plain frame of `count` data packets whose last piece is `tail` bytes long.
EncodedFrame frameOf(std::size_t count, std::size_t tail, std::uint32_t seed) {
  EncodedFrame frame;
  frame.number = seed;
  frame.isKeyframe = true;
  frame.parameterSets = {{0x40, 0x01, 0x0C}, {0x42, 0x01}};
  const std::size_t setBytes = 1 + (2 + 3) + (2 + 2);
  std::mt19937 random(seed);
  frame.data.resize((count - 1) * piece + tail - setBytes);
  std::uniform_int_distribution<unsigned> byte(0, 255);
  for (auto& value : frame.data) value = static_cast<std::uint8_t>(byte(random));
  return frame;
}

std::vector<ByteView> othersInGroup(const std::vector<VideoPacket>& packets, std::size_t lost) {
  const std::size_t count = packets.front().count;
  const std::size_t groups = packets.front().fecGroups;
  std::vector<ByteView> others;
  for (std::size_t i = lost % groups; i < count; i += groups) {
    if (i != lost) others.emplace_back(packets[i].payload);
  }
  return others;
}

// Every packet count paired with every parity ratio the host adapts between, plus 1 so that
// small frames reach the 255-group cap too.
TEST(VideoParity, AnySingleLostPacketOfAGroupIsRebuiltByteExact) {
  const std::size_t counts[] = {1, 2, 3, 7, 8, 9, 20, 21, 255, 256, 511, 1000, 2040, 2041, 3001};
  const int ratios[] = {1, 3, 4, 6, 8, 10, 20};
  for (const std::size_t count : counts) {
    const std::size_t tail = std::max<std::size_t>(10, 1 + count * 7919 % piece);
    const EncodedFrame frame = frameOf(count, tail, static_cast<std::uint32_t>(count));
    for (const int ratio : ratios) {
      SCOPED_TRACE(testing::Message() << count << " packets, dataPerParity " << ratio << ", tail " << tail);
      const auto packets = frame.packets(ratio);
      const std::size_t groups = std::min<std::size_t>((count + ratio - 1) / ratio, 255);
      ASSERT_EQ(packets.size(), count + groups);
      ASSERT_EQ(packets.front().fecGroups, groups);
      for (std::size_t lost = 0; lost < count; ++lost) {
        const auto others = othersInGroup(packets, lost);
        const auto rebuilt = recoverPacket(packets[count + lost % groups].payload, others);
        ASSERT_TRUE(rebuilt) << "packet " << lost;
        ASSERT_EQ(*rebuilt, packets[lost].payload) << "packet " << lost;
      }
    }
  }
}

TEST(VideoParity, AFrameMissingOnePacketInEveryGroupReadsBackWhole) {
  for (const auto& [count, ratio] : {std::pair<std::size_t, int>{3001, 3}, {2040, 8}, {17, 4}, {1, 20}}) {
    const EncodedFrame frame = frameOf(count, 321, static_cast<std::uint32_t>(count));
    const auto packets = frame.packets(ratio);
    const std::size_t groups = packets.front().fecGroups;
    std::vector<Bytes> slots;
    for (std::size_t i = 0; i < count; ++i) slots.push_back(packets[i].payload);
    std::mt19937 random(static_cast<std::uint32_t>(count));
    for (std::size_t j = 0; j < groups; ++j) {
      const std::size_t members = (count - j + groups - 1) / groups;
      const std::size_t lost = j + (random() % members) * groups;
      slots[lost] = recoverPacket(packets[count + j].payload, othersInGroup(packets, lost)).value_or(Bytes{});
    }
    Bytes joined;
    for (const Bytes& slot : slots) append(joined, slot);
    const auto back = EncodedFrame::fromPayload(frame.number, true, 0, joined, false, std::nullopt, false);
    EXPECT_EQ(back, frame) << count << " packets";
  }
}

TEST(VideoParity, ParityCarriesTheXorOfLengthsAndRecoversEitherMember) {
  const Bytes three = {0x11, 0x22, 0x33};
  const Bytes two = {0x0F, 0xF0};
  const std::vector<ByteView> members = {three, two};
  const Bytes sum = parity(members);
  EXPECT_EQ(sum, (Bytes{0x00, 0x01, 0x1E, 0xD2, 0x33}));
  EXPECT_EQ(recoverPacket(sum, std::vector<ByteView>{two}), three);
  EXPECT_EQ(recoverPacket(sum, std::vector<ByteView>{three}), two);

  const std::vector<ByteView> single = {three};
  EXPECT_EQ(parity(single), (Bytes{0x00, 0x03, 0x11, 0x22, 0x33}));
  EXPECT_EQ(recoverPacket(parity(single), {}), three);
  const Bytes empty;
  const std::vector<ByteView> emptyMember = {empty};
  EXPECT_EQ(parity(emptyMember), (Bytes{0x00, 0x00}));
  EXPECT_EQ(recoverPacket(Bytes{0x00, 0x00}, {}), Bytes{});
}

TEST(VideoParity, RecoveryRefusesParityThatCannotHoldTheNamedLength) {
  const Bytes member = {1, 2, 3, 4};
  const std::vector<ByteView> others = {member};
  EXPECT_FALSE(recoverPacket(Bytes{}, others));
  EXPECT_FALSE(recoverPacket(Bytes{0x00}, others));
  // Length 0x0004 ^ 0x0001 = 5 names a member longer than the 4 parity bytes.
  EXPECT_FALSE(recoverPacket(Bytes{0x00, 0x01, 9, 9, 9, 9}, others));
  // A member longer than the buffer is XORed over the buffer only.
  EXPECT_EQ(recoverPacket(Bytes{0x00, 0x06, 1, 2}, others), (Bytes{0, 0}));
  // A hostile length of 0xFFFF against a short buffer gives nothing.
  EXPECT_FALSE(recoverPacket(Bytes{0xFF, 0xFF, 0}, {}));
}

}  // namespace
}  // namespace halvorn
