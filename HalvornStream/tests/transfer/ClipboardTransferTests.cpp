#include <gtest/gtest.h>

#include <algorithm>

#include "HalvornStream/transfer/ClipboardTransfer.h"

namespace halvorn {
namespace {

constexpr HostTime start = 5 * nanosecondsPerSecond;
constexpr HostTime second = nanosecondsPerSecond;

std::vector<std::size_t> pieceSizes(const std::vector<StreamMessage::Clipboard>& messages) {
  std::vector<std::size_t> sizes;
  for (const auto& m : messages) sizes.push_back(m.bytes.size());
  return sizes;
}

struct CutCase {
  std::size_t length;
  std::vector<std::size_t> sizes;
};

TEST(ClipboardTransfer, TextIsCutIntoPiecesOfAThousandBytes) {
  std::vector<std::size_t> full(262, 1000);
  full.push_back(144);
  for (const auto& c : std::vector<CutCase>{{0, {0}},
                                            {1, {1}},
                                            {1000, {1000}},
                                            {1001, {1000, 1}},
                                            {2500, {1000, 1000, 500}},
                                            {300'000, full},
                                            {262'144, full}}) {
    ClipboardTransfer transfer(41);
    const auto messages = transfer.send(std::string(c.length, 'x'), start);
    EXPECT_EQ(pieceSizes(messages), c.sizes) << c.length;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].transfer, 42u);
      EXPECT_EQ(messages[i].index, i);
      EXPECT_EQ(messages[i].count, c.sizes.size());
    }
    EXPECT_EQ(transfer.sendingID(), 42u);
  }
}

TEST(ClipboardTransfer, IdsStartRandomlyBelowTheSignBitAndCountUp) {
  ClipboardTransfer transfer;
  EXPECT_FALSE(transfer.sendingID());
  const auto first = transfer.send("a", start).front().transfer;
  EXPECT_GE(first, 2u);
  EXPECT_LE(first, 0x80000000u);
  EXPECT_EQ(transfer.send("b", start).front().transfer, first + 1);
}

TEST(ClipboardTransfer, UnacknowledgedClipsAreResentInFullForTenSeconds) {
  ClipboardTransfer transfer(0);
  transfer.send(std::string(1500, 'a'), start);  // id 1, two pieces
  transfer.send("b", start + 2 * second);        // id 2
  auto again = transfer.pending(start + second);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].transfer, 1u);
  EXPECT_EQ(again[1].transfer, 1u);
  EXPECT_EQ(again[2].transfer, 2u);
  transfer.acknowledged(2);
  EXPECT_EQ(transfer.pending(start + 10 * second).size(), 2u);  // exactly 10 s is not past
  EXPECT_TRUE(transfer.pending(start + 10 * second + 1).empty());
  EXPECT_EQ(transfer.sendingID(), std::nullopt);
}

TEST(ClipboardTransfer, AFifthClipPushesOutTheOldest) {
  ClipboardTransfer transfer(0);
  for (int i = 0; i < 5; ++i) transfer.send("clip", start);
  std::vector<std::uint32_t> ids;
  for (const auto& m : transfer.pending(start)) ids.push_back(m.transfer);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 3, 4, 5}));
}

// Sends `text` from one end and feeds the pieces to `receiver` in `order`.
std::vector<ClipboardTransfer::Received> deliver(ClipboardTransfer& receiver, std::string_view text,
                                                 const std::vector<std::size_t>& order) {
  ClipboardTransfer sender(99);
  const auto pieces = sender.send(text, start);
  std::vector<ClipboardTransfer::Received> results;
  for (auto i : order) {
    const auto& p = pieces.at(i);
    results.push_back(receiver.receive(p.transfer, p.index, p.count, p.bytes));
  }
  return results;
}

TEST(ClipboardTransfer, PiecesInAnyOrderDeliverTheTextOnceAndKeepBeingAcknowledged) {
  ClipboardTransfer receiver(0);
  const std::string text = std::string(1000, 'a') + std::string(1000, 'b') + "end";
  const auto results = deliver(receiver, text, {2, 0, 2, 1, 1});
  EXPECT_FALSE(results[0].ack || results[0].text);
  EXPECT_FALSE(results[1].ack || results[1].text);
  EXPECT_FALSE(results[2].ack || results[2].text);  // a repeated piece replaces, completes nothing
  ASSERT_TRUE(results[3].ack);
  EXPECT_EQ(results[3].ack->transfer, 100u);
  EXPECT_EQ(results[3].text, text);
  ASSERT_TRUE(results[4].ack);
  EXPECT_FALSE(results[4].text);
}

TEST(ClipboardTransfer, EmptyTextArrivesEmpty) {
  ClipboardTransfer receiver(0);
  const auto results = deliver(receiver, "", {0});
  EXPECT_EQ(results[0].text, "");
}

TEST(ClipboardTransfer, CutInsideACharacterEndsInAReplacement) {
  ClipboardTransfer receiver(0);
  const std::string text = std::string(262'143, 'x') + "\xC3\xA9";  // é straddles the limit
  std::vector<std::size_t> all(263);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const auto results = deliver(receiver, text, all);
  ASSERT_TRUE(results.back().text);
  EXPECT_EQ(*results.back().text, std::string(262'143, 'x') + "\xEF\xBF\xBD");
}

struct BadPiece {
  const char* what;
  std::uint16_t index;
  std::uint16_t count;
  std::size_t size;
};

TEST(ClipboardTransfer, MalformedPiecesAreIgnoredWithoutAck) {
  for (const auto& c : std::vector<BadPiece>{{"countZero", 0, 0, 1},
                                             {"count264", 0, 264, 1},
                                             {"indexAtCount", 2, 2, 1},
                                             {"oversized", 0, 1, 1001}}) {
    ClipboardTransfer receiver(0);
    const auto result = receiver.receive(7, c.index, c.count, Bytes(c.size, 'x'));
    EXPECT_FALSE(result.ack || result.text) << c.what;
  }
}

// A sender that changes its mind about the count must not make the receiver join a gap.
TEST(ClipboardTransfer, PiecesDisagreeingAboutTheCountAreIgnored) {
  ClipboardTransfer receiver(0);
  EXPECT_FALSE(receiver.receive(7, 5, 10, toBytes("five")).text);
  EXPECT_FALSE(receiver.receive(7, 0, 2, toBytes("zero")).text);
  EXPECT_FALSE(receiver.receive(7, 1, 2, toBytes("one")).text);
  for (std::uint16_t i = 0; i < 9; ++i)
    EXPECT_FALSE(receiver.receive(7, i, 10, toBytes(std::to_string(i))).text);
  EXPECT_EQ(receiver.receive(7, 9, 10, toBytes("9")).text, "0123456789");
}

TEST(ClipboardTransfer, ADeliveredIdAnswersOnlyPiecesOfItsOwnCount) {
  ClipboardTransfer receiver(0);
  ASSERT_EQ(receiver.receive(8, 0, 1, toBytes("old")).text, "old");
  const auto repeat = receiver.receive(8, 0, 1, toBytes("old"));
  EXPECT_TRUE(repeat.ack && !repeat.text);
  // Another count under the same id is another clip: acknowledging it unseen would lose it.
  const auto first = receiver.receive(8, 0, 2, toBytes("ne"));
  EXPECT_FALSE(first.ack || first.text);
  EXPECT_EQ(receiver.receive(8, 1, 2, toBytes("w")).text, "new");
}

TEST(ClipboardTransfer, AFifthIncompleteClipDiscardsTheOldest) {
  ClipboardTransfer receiver(0);
  for (std::uint32_t id = 1; id <= 5; ++id) receiver.receive(id, 0, 2, toBytes("a"));
  EXPECT_FALSE(receiver.receive(1, 1, 2, toBytes("b")).text);  // clip 1 began anew with this piece
  EXPECT_EQ(receiver.receive(3, 1, 2, toBytes("b")).text, "ab");
  EXPECT_EQ(receiver.receive(1, 0, 2, toBytes("a")).text, "ab");
}

TEST(ClipboardTransfer, OnlyTheLastThirtyTwoCompletedClipsAreRemembered) {
  ClipboardTransfer receiver(0);
  for (std::uint32_t id = 1; id <= 33; ++id) ASSERT_TRUE(receiver.receive(id, 0, 1, toBytes("t")).text);
  const auto remembered = receiver.receive(2, 0, 1, toBytes("t"));
  EXPECT_TRUE(remembered.ack && !remembered.text);
  const auto forgotten = receiver.receive(1, 0, 1, toBytes("t"));
  EXPECT_EQ(forgotten.text, "t");  // delivered again: it left the memory
}

}  // namespace
}  // namespace halvorn
