// labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/base/SerialQueue.h"

namespace halvorn {
namespace {

TEST(ManualQueue, RunsDelayedTasksInDeadlineOrderAsTheClockMoves) {
  ManualQueue queue;
  std::vector<int> order;
  queue.postAfter(millisecondsToHostTime(30), [&] { order.push_back(3); });
  queue.postAfter(millisecondsToHostTime(10), [&] {
    order.push_back(1);
    queue.postAfter(millisecondsToHostTime(5), [&] { order.push_back(2); });
  });
  auto cancelled = queue.postAfter(millisecondsToHostTime(20), [&] { order.push_back(99); });
  cancelled.cancel();
  queue.post([&] { order.push_back(0); });
  EXPECT_TRUE(order.empty());
  const auto start = queue.now();
  queue.advance(millisecondsToHostTime(12));
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  queue.advance(millisecondsToHostTime(100));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(queue.now(), start + millisecondsToHostTime(112));
  EXPECT_EQ(queue.pendingDelayed(), 0u);
}

TEST(ManualQueue, OneShotTimerReschedulingReplacesThePendingRun) {
  ManualQueue queue;
  int fired = 0;
  OneShotTimer timer(queue, [&] { ++fired; });
  timer.schedule(millisecondsToHostTime(10));
  queue.advance(millisecondsToHostTime(5));
  timer.schedule(millisecondsToHostTime(10));
  queue.advance(millisecondsToHostTime(7));
  EXPECT_EQ(fired, 0);
  queue.advance(millisecondsToHostTime(3));
  EXPECT_EQ(fired, 1);
  timer.schedule(millisecondsToHostTime(1));
  timer.cancel();
  queue.advance(millisecondsToHostTime(10));
  EXPECT_EQ(fired, 1);
}

TEST(SerialQueue, RunsTasksInOrderOnItsOwnThread) {
  SerialQueue queue("halvorn.test");
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) queue.post([&, i] { seen.push_back(i); });
  bool onQueue = false;
  queue.runSync([&] { onQueue = queue.isCurrent(); });
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(queue.isCurrent());
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueue, RunSyncFromItsOwnThreadIsRefused) {
  SerialQueue queue("halvorn.test");
  std::promise<bool> refused;
  queue.post([&] {
    try {
      queue.runSync([] {});
      refused.set_value(false);
    } catch (const std::logic_error&) {
      refused.set_value(true);
    }
  });
  EXPECT_TRUE(refused.get_future().get());
}

TEST(SerialQueue, DelayedTasksRunAfterTheirDelayAndCancelledOnesNever) {
  SerialQueue queue("halvorn.test");
  std::promise<HostTime> ran;
  std::atomic<bool> cancelledRan = false;
  const HostTime start = queue.now();
  auto handle = queue.postAfter(millisecondsToHostTime(5), [&] { cancelledRan = true; });
  handle.cancel();
  queue.postAfter(millisecondsToHostTime(20), [&] { ran.set_value(queue.now()); });
  EXPECT_GE(ran.get_future().get() - start, millisecondsToHostTime(20));
  queue.runSync([] {});
  EXPECT_FALSE(cancelledRan);
}

}  // namespace
}  // namespace halvorn

namespace halvorn {
namespace {

// A task may hold the last reference to the object that owns its queue.
TEST(SerialQueue, TheLastOwnerMayLetGoFromOneOfTheQueuesOwnTasks) {
  struct Owner {
    SerialQueue queue{"halvorn.owner"};
  };
  auto owner = std::make_shared<Owner>();
  std::promise<void> released;
  auto* queue = &owner->queue;
  queue->post([keep = std::move(owner), &released]() mutable {
    keep.reset();
    released.set_value();
  });
  released.get_future().wait();
}

}  // namespace
}  // namespace halvorn
