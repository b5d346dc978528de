// labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "HalvornStream/base/ByteWriter.h"
#include "HalvornStream/security/SecureChannel.h"
#include "HalvornStream/wire/Envelope.h"

namespace halvorn {
namespace {

constexpr auto& sealedHeader = Envelope::sealedHeader;

struct ThreadedChannels : ::testing::Test {
  static KeySchedule::Keys makeKeys() {
    KeySchedule::Keys keys;
    keys.clientToHost.fill(0x5C);
    keys.hostToClient.fill(0xC5);
    return keys;
  }
  const KeySchedule::Keys keys = makeKeys();
  SecureChannel client{keys, true};
  SecureChannel host{keys, false};
};

// Many threads open one shuffled batch of sealed datagrams in which every counter appears
// several times, with the copies close together so that threads race on the same counter.
// Every counter must be accepted exactly once.
TEST_F(ThreadedChannels, ConcurrentOpensAcceptEachCounterOnce) {
  constexpr std::uint64_t counters = 3000;  // all inside one replay window
  constexpr int copies = 4;
  constexpr int threadCount = 8;
  constexpr int rounds = 4;

  std::vector<Bytes> sealed;
  for (std::uint64_t c = 1; c <= counters; ++c)
    sealed.push_back(*client.seal(ByteWriter().u64(c).take(), sealedHeader));

  std::mt19937 random(20240611);
  for (int round = 0; round < rounds; ++round) {
    SecureChannel receiver(keys, false);
    // Shuffle the counters, then lay each one's copies side by side with a little local
    // shuffling, so that concurrent takers often hold the same counter.
    std::vector<std::size_t> order(counters);
    for (std::size_t i = 0; i < counters; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    std::vector<std::size_t> batch;
    for (std::size_t i : order) batch.insert(batch.end(), copies, i);
    for (std::size_t start = 0; start + 16 <= batch.size(); start += 16) {
      std::shuffle(batch.begin() + static_cast<std::ptrdiff_t>(start),
                   batch.begin() + static_cast<std::ptrdiff_t>(start + 16), random);
    }

    std::vector<std::atomic<int>> accepted(counters);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> go{false};
    std::atomic<int> wrongPlaintexts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (std::size_t i = next++; i < batch.size(); i = next++) {
          const std::size_t index = batch[i];
          if (auto plaintext = receiver.open(sealed[index], sealedHeader)) {
            if (*plaintext != ByteWriter().u64(index + 1).take()) ++wrongPlaintexts;
            ++accepted[index];
          }
        }
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(wrongPlaintexts.load(), 0);
    std::size_t notOnce = 0;
    for (std::size_t i = 0; i < counters; ++i) {
      if (accepted[i].load() != 1) ++notOnce;
    }
    EXPECT_EQ(notOnce, 0u) << "round " << round;
  }
}

// Concurrent seals hand out distinct counters, every one of which opens.
TEST_F(ThreadedChannels, ConcurrentSealsNeverShareACounter) {
  constexpr int threadCount = 8;
  constexpr int perThread = 400;
  std::vector<std::vector<Bytes>> out(threadCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) out[t].push_back(*client.seal(Bytes(32, 7), sealedHeader));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(client.sendCounter(), std::uint64_t{threadCount * perThread});
  int opened = 0;
  for (const auto& list : out) {
    for (const auto& datagram : list) opened += host.open(datagram, sealedHeader).has_value();
  }
  EXPECT_EQ(opened, threadCount * perThread);
}

}  // namespace
}  // namespace halvorn
