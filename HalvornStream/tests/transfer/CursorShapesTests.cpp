#include <gtest/gtest.h>

#include "HalvornStream/transfer/CursorShapes.h"

namespace halvorn {
namespace {

using CursorShapes::Assembler;

Bytes png(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 1000);
  return bytes;
}

struct CutCase {
  std::size_t size;
  std::size_t count;
  std::size_t lastPiece;
};

TEST(CursorShapes, PngIsCutIntoPiecesOfAThousandBytes) {
  for (const auto& c : std::vector<CutCase>{
           {0, 0, 0}, {1, 1, 1}, {1000, 1, 1000}, {2500, 3, 500}, {65'536, 66, 536}, {65'537, 0, 0}}) {
    const auto image = png(c.size);
    const auto messages = CursorShapes::pieces(9, 3, 4, image);
    ASSERT_EQ(messages.size(), c.count) << c.size;
    if (messages.empty()) continue;
    EXPECT_EQ(messages.back().bytes.size(), c.lastPiece);
    Bytes joined;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].id, 9u);
      EXPECT_EQ(messages[i].hotX, 3);
      EXPECT_EQ(messages[i].hotY, 4);
      EXPECT_EQ(messages[i].index, i);
      EXPECT_EQ(messages[i].count, c.count);
      append(joined, messages[i].bytes);
    }
    EXPECT_EQ(joined, image);
  }
}

std::optional<Assembler::Shape> feed(Assembler& assembler, const StreamMessage::CursorShape& m) {
  return assembler.add(m.id, m.hotX, m.hotY, m.index, m.count, m.bytes);
}

TEST(CursorShapes, AssemblesInAnyOrderOnceAndForgetsOnRequest) {
  const auto image = png(1800);
  const auto messages = CursorShapes::pieces(5, 1, 2, image);
  Assembler assembler;
  EXPECT_FALSE(feed(assembler, messages[1]));
  const auto shape = feed(assembler, messages[0]);
  ASSERT_TRUE(shape);
  EXPECT_EQ(*shape, (Assembler::Shape{1, 2, image}));
  EXPECT_FALSE(feed(assembler, messages[1]));
  EXPECT_FALSE(feed(assembler, messages[0]));
  assembler.forget(5);
  EXPECT_FALSE(feed(assembler, messages[0]));
  EXPECT_EQ(feed(assembler, messages[1]), shape);
  assembler.reset();
  EXPECT_FALSE(feed(assembler, messages[0]));
  EXPECT_EQ(feed(assembler, messages[1]), shape);
}

TEST(CursorShapes, HotSpotIsTheFirstPiecesOne) {
  Assembler assembler;
  EXPECT_FALSE(assembler.add(1, 10, 11, 0, 2, toBytes("a")));
  EXPECT_EQ(assembler.add(1, 20, 21, 1, 2, toBytes("b")), (Assembler::Shape{10, 11, toBytes("ab")}));
}

struct BadPiece {
  const char* what;
  std::uint8_t index;
  std::uint8_t count;
  std::size_t size;
};

TEST(CursorShapes, MalformedPiecesAreIgnored) {
  for (const auto& c : std::vector<BadPiece>{{"countZero", 0, 0, 1},
                                             {"indexAtCount", 1, 1, 1},
                                             {"count67", 0, 67, 1},
                                             {"oversized", 0, 1, 1001}}) {
    Assembler assembler;
    EXPECT_FALSE(assembler.add(1, 0, 0, c.index, c.count, Bytes(c.size, 1))) << c.what;
    // The bad piece left nothing behind: a good one-piece shape completes at once.
    EXPECT_TRUE(assembler.add(1, 0, 0, 0, 1, Bytes(1, 1))) << c.what;
  }
}

TEST(CursorShapes, ANewCountRestartsTheShape) {
  Assembler assembler;
  EXPECT_FALSE(assembler.add(1, 0, 0, 0, 2, toBytes("a")));
  EXPECT_FALSE(assembler.add(1, 0, 0, 1, 3, toBytes("B")));  // restarts with three empty pieces
  EXPECT_FALSE(assembler.add(1, 0, 0, 2, 3, toBytes("C")));
  EXPECT_EQ(assembler.add(1, 0, 0, 0, 3, toBytes("A")), (Assembler::Shape{0, 0, toBytes("ABC")}));
}

TEST(CursorShapes, ANinthPartialShapeEvictsTheSmallestId) {
  Assembler assembler;
  for (std::uint32_t id : {50u, 10u, 80u, 20u, 70u, 30u, 60u, 40u})
    assembler.add(id, 0, 0, 0, 2, toBytes("a"));
  assembler.add(90, 0, 0, 0, 2, toBytes("a"));  // id 10 goes, though 50 began first
  EXPECT_FALSE(assembler.add(10, 0, 0, 1, 2, toBytes("b")));
  EXPECT_TRUE(assembler.add(50, 0, 0, 1, 2, toBytes("b")));
  EXPECT_TRUE(assembler.add(90, 0, 0, 1, 2, toBytes("b")));
}

TEST(CursorShapes, RequestsAreRationedToOneEveryHalfSecond) {
  constexpr HostTime t = 10 * nanosecondsPerSecond;
  Assembler assembler;
  EXPECT_TRUE(assembler.shouldRequest(7, t));
  EXPECT_FALSE(assembler.shouldRequest(7, t + Assembler::requestInterval - 1));
  EXPECT_TRUE(assembler.shouldRequest(8, t));  // each id on its own
  EXPECT_TRUE(assembler.shouldRequest(7, t + Assembler::requestInterval));
  ASSERT_TRUE(assembler.add(7, 0, 0, 0, 1, toBytes("x")));
  EXPECT_FALSE(assembler.shouldRequest(7, t + 10 * nanosecondsPerSecond));
}

TEST(CursorShapes, CompleteIdsAreForgottenAllAtOnceAboveTheCap) {
  Assembler assembler;
  for (std::uint32_t id = 0; id <= Assembler::maxComplete; ++id)
    ASSERT_TRUE(assembler.add(id, 0, 0, 0, 1, toBytes("x")));
  EXPECT_FALSE(assembler.add(0, 0, 0, 0, 1, toBytes("x")));    // 1025 held: not yet emptied
  ASSERT_TRUE(assembler.add(5000, 0, 0, 0, 1, toBytes("x")));  // empties, then holds only 5000
  EXPECT_TRUE(assembler.add(0, 0, 0, 0, 1, toBytes("x")));
  EXPECT_FALSE(assembler.add(5000, 0, 0, 0, 1, toBytes("x")));
}

}  // namespace
}  // namespace halvorn
