#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "HalvornStream/base/ManualQueue.h"
#include "HalvornTestTools/LossyLink.h"

namespace halvorn::testing {
namespace {

TEST(Impairment, ParsesTheCommandLineForm) {
  const auto parsed = Impairment::parse("loss=0.02,dup=0.01,reorder=0.05,delay=20ms,jitter=500us,seed=7");
  ASSERT_TRUE(parsed);
  EXPECT_DOUBLE_EQ(parsed->loss, 0.02);
  EXPECT_DOUBLE_EQ(parsed->duplicate, 0.01);
  EXPECT_DOUBLE_EQ(parsed->reorder, 0.05);
  EXPECT_EQ(parsed->delay, 20'000'000u);
  EXPECT_EQ(parsed->jitter, 500'000u);
  EXPECT_EQ(parsed->seed, 7u);
  // One for each way to fail: share above 1, no equals sign, negative time, unknown key, trailing
  // text.
  for (const char* bad : {"loss=2", "loss", "delay=-1ms", "colour=red", "loss=0.1x"}) {
    EXPECT_FALSE(Impairment::parse(bad)) << bad;
  }
  // Empty text is valid and leaves the defaults.
  EXPECT_TRUE(Impairment::parse(""));
}

TEST(LossyLink, LosesDuplicatesAndDelaysAsConfigured) {
  ManualQueue queue;
  Impairment impairment;
  impairment.loss = 0.1;
  impairment.duplicate = 0.05;
  impairment.delay = 10'000'000;
  impairment.seed = 3;
  LossyLink link(queue, impairment);
  std::vector<std::uint8_t> arrived;
  link.onDeliver = [&](const Bytes& d) { arrived.push_back(d.at(0)); };
  for (int i = 0; i < 200; ++i) link.push(Bytes{static_cast<std::uint8_t>(i)});
  // At 9 ms nothing is due yet; the next step reaches 11 ms, past the 10 ms delay.
  queue.advance(9'000'000);
  EXPECT_TRUE(arrived.empty());
  queue.advance(2'000'000);
  EXPECT_EQ(arrived.size(), 200 - link.dropped() + link.duplicated());
  // About 20 of 200 are expected at a loss of 0.1. The wide bounds leave room for another random
  // sequence.
  EXPECT_GT(link.dropped(), 5u);
  EXPECT_LT(link.dropped(), 40u);
  EXPECT_GT(link.duplicated(), 0u);
}

TEST(LossyLink, ReorderedDatagramsAreOvertaken) {
  ManualQueue queue;
  Impairment impairment;
  impairment.reorder = 0.3;
  impairment.reorderDelay = 5'000'000;
  LossyLink link(queue, impairment);
  std::vector<int> arrived;
  link.onDeliver = [&](const Bytes& d) { arrived.push_back(d.at(0)); };
  for (int i = 0; i < 50; ++i) {
    link.push(Bytes{static_cast<std::uint8_t>(i)});
    // Datagrams come 1 ms apart and a held one waits 5 ms, so those sent meanwhile overtake it.
    queue.advance(1'000'000);
  }
  queue.advance(10'000'000);
  ASSERT_EQ(arrived.size(), 50u);
  EXPECT_FALSE(std::is_sorted(arrived.begin(), arrived.end()));
}

TEST(LossyLink, DropsEverythingWhileDarkThenImpairsAsBefore) {
  ManualQueue queue;
  Impairment impairment;
  impairment.delay = 1'000'000;
  LossyLink link(queue, impairment);
  std::vector<int> arrived;
  link.onDeliver = [&](const Bytes& d) { arrived.push_back(d.at(0)); };
  link.push(Bytes{0});
  link.blackOut(20'000'000);
  // The ten pushes fall at 0, 1.9 and so on to 17.1 ms, all inside the 20 ms span. The clock then
  // stands at 19 ms.
  for (int i = 1; i <= 10; ++i) {
    link.push(Bytes{static_cast<std::uint8_t>(i)});
    queue.advance(1'900'000);
  }
  // At exactly 20 ms the link is open again, since the span's end is not part of it.
  queue.advance(1'000'000);  // 20 ms in: light again
  link.push(Bytes{11});
  queue.advance(1'000'000);
  // The one pushed before the span still arrives: the link drops what enters it while dark.
  EXPECT_EQ(arrived, (std::vector<int>{0, 11}));
  EXPECT_EQ(link.forced(), 10u);
  EXPECT_EQ(link.dropped(), 10u);
  EXPECT_EQ(link.pushed(), 12u);

  link.blackOut(50'000'000);
  // A span of 0 ends at the current time, so the next push passes.
  link.blackOut(0);  // a later span replaces the earlier one
  link.push(Bytes{12});
  queue.advance(1'000'000);
  EXPECT_EQ(arrived.back(), 12);
}

TEST(LossyLink, ABurstDropsTheNextDatagramsOnly) {
  ManualQueue queue;
  LossyLink link(queue, Impairment{});
  std::vector<int> arrived;
  link.onDeliver = [&](const Bytes& d) { arrived.push_back(d.at(0)); };
  link.dropNext(3);
  for (int i = 0; i < 5; ++i) link.push(Bytes{static_cast<std::uint8_t>(i)});
  queue.runUntilIdle();
  EXPECT_EQ(arrived, (std::vector<int>{3, 4}));
  // Forced drops count among the dropped too, so both are 3.
  EXPECT_EQ(link.forced(), 3u);
  EXPECT_EQ(link.dropped(), 3u);
}

TEST(LossyLink, DeliveriesStillDelayedWhenTheLinkGoesAreDropped) {
  ManualQueue queue;
  Impairment impairment;
  impairment.delay = 5'000'000;
  int arrived = 0;
  auto link = std::make_unique<LossyLink>(queue, impairment);
  link->onDeliver = [&arrived](const Bytes&) { ++arrived; };
  link->push(Bytes{1});
  // Destroys the link with one delivery still queued. Its weak pointer then finds nothing, so the
  // handler isn't called.
  link.reset();
  queue.advance(10'000'000);
  EXPECT_EQ(arrived, 0);
}

}  // namespace
}  // namespace halvorn::testing
