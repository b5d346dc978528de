// labels: threaded
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "HalvornStream/base/Settings.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "HalvornStream/security/SecureTrustStore.h"
#include "support/TempDirectory.h"

namespace halvorn {
namespace {

constexpr int threads = 4;
constexpr int perThread = 25;

Bytes keyFor(int thread, int i) {
  Bytes k(32, static_cast<std::uint8_t>(thread));
  k[31] = static_cast<std::uint8_t>(i);
  return k;
}

void addFromThreads(const std::function<std::shared_ptr<PeerTrustStore>()>& storeForThread) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, store = storeForThread()] {
      for (int i = 0; i < perThread; ++i) EXPECT_TRUE(store->trust(keyFor(t, i), "t" + std::to_string(t)));
    });
  }
  for (auto& worker : workers) worker.join();
}

TEST(StoreThreaded, SeparateStoreObjectsOnOneAccountLoseNoUpdate) {
  testing::TempDirectory temp;
  addFromThreads(
      [&] { return std::make_shared<SecureTrustStore>("trusted-clients", SecureStore(temp.path())); });
  SecureTrustStore reader("trusted-clients", SecureStore(temp.path()));
  EXPECT_EQ(reader.peers().size(), std::size_t{threads * perThread});
  for (int t = 0; t < threads; ++t) EXPECT_TRUE(reader.isTrusted(keyFor(t, perThread - 1)));
}

TEST(StoreThreaded, OneSharedStoreObjectLosesNoUpdate) {
  testing::TempDirectory temp;
  auto shared = std::make_shared<SecureTrustStore>("trusted-clients", SecureStore(temp.path()));
  addFromThreads([&] { return shared; });
  EXPECT_EQ(shared->peers().size(), std::size_t{threads * perThread});
}

TEST(StoreThreaded, MemoryStoreLosesNoUpdate) {
  auto shared = std::make_shared<MemoryTrustStore>();
  addFromThreads([&] { return shared; });
  EXPECT_EQ(shared->peers().size(), std::size_t{threads * perThread});
}

TEST(StoreThreaded, SettingsFromManyThreadsLoseNoUpdate) {
  testing::TempDirectory temp;
  Settings settings(temp / "settings.json");
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Settings own(temp / "settings.json");  // another object on the same file
      for (int i = 0; i < perThread; ++i) {
        auto& target = i % 2 ? settings : own;
        EXPECT_TRUE(target.setInteger(std::to_string(t) + "." + std::to_string(i), i));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < perThread; ++i)
      EXPECT_EQ(settings.integer(std::to_string(t) + "." + std::to_string(i)), i);
  }
}

}  // namespace
}  // namespace halvorn
