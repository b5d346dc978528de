// labels: threaded
// The folder store as a sync tool treats it: records that outlive the store object, files
// written in place and still open, files removed behind its back, bursts of knocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "HalvornStream/net/FolderRendezvousStore.h"
#include "HalvornStream/net/MemoryRendezvousStore.h"
#include "HalvornStream/net/Rendezvous.h"
#include "support/TempDirectory.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;

std::string knockName(int i) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "hl%032xk", i);
  return buffer;
}
std::string entryName(int i) {
  auto name = knockName(i);
  name.pop_back();
  return name;
}

// Every knock the store reports, counted by name.
class KnockLog {
 public:
  void add(const std::string& name) {
    std::lock_guard lock(mutex_);
    ++counts_[name];
    ++total_;
    changed_.notify_all();
  }
  bool waitForTotal(int total, std::chrono::milliseconds within = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return total_ >= total; });
  }
  int total() {
    std::lock_guard lock(mutex_);
    return total_;
  }
  std::map<std::string, int> counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
  int total_ = 0;
};

class FolderStore : public ::testing::Test {
 protected:
  std::unique_ptr<FolderRendezvousStore> watching(std::chrono::milliseconds rescan = 30s) {
    auto store = std::make_unique<FolderRendezvousStore>(folder_.path(), rescan);
    store->onKnock = [this](const std::string& name) { knocks_.add(name); };
    store->subscribeToKnocks();
    return store;
  }
  // What a sync tool does: writes the file in place, in two halves, closing it only at the end.
  void writeInPlace(const std::string& name, const Bytes& bytes, const std::function<void()>& between) {
    std::filesystem::create_directories(folder_ / "Knock");
    const int fd = ::open((folder_ / "Knock" / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const auto half = bytes.size() / 2;
    ASSERT_EQ(::write(fd, bytes.data(), half), static_cast<ssize_t>(half));
    between();
    ASSERT_EQ(::write(fd, bytes.data() + half, bytes.size() - half),
              static_cast<ssize_t>(bytes.size() - half));
    ::close(fd);
  }

  testing::TempDirectory folder_;
  KnockLog knocks_;
};

TEST_F(FolderStore, RecordsSurviveANewStoreAndDeletionRemovesBothKinds) {
  const Bytes card{1, 2, 3}, knock{4, 5};
  {
    FolderRendezvousStore store(folder_.path());
    store.save(RendezvousKind::rendezvous, entryName(1), card);
    store.save(RendezvousKind::knock, knockName(1), knock);
    store.save(RendezvousKind::rendezvous, entryName(1), Bytes{9});  // overwrites
  }
  FolderRendezvousStore again(folder_.path());
  EXPECT_EQ(again.fetch(entryName(1)), Bytes{9});
  EXPECT_EQ(again.fetch(knockName(1)), knock);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "Rendezvous" / entryName(1)));
  EXPECT_EQ(again.fetch(entryName(2)), std::nullopt);

  again.deleteRecords({entryName(1), knockName(1), entryName(7)});
  again.deleteRecords({});
  EXPECT_EQ(again.fetch(entryName(1)), std::nullopt);
  EXPECT_EQ(again.fetch(knockName(1)), std::nullopt);
  // No temporary file is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(folder_ / "Rendezvous"));
}

TEST_F(FolderStore, NamesThatAreNoRecordNamesMakeNoPath) {
  FolderRendezvousStore store(folder_.path());
  EXPECT_THROW(store.save(RendezvousKind::rendezvous, "../escape", Bytes{1}), RendezvousStoreError);
  EXPECT_THROW(store.save(RendezvousKind::knock, entryName(1), Bytes{1}), RendezvousStoreError);
  std::ofstream(folder_ / "outside") << "secret";
  EXPECT_EQ(store.fetch("../outside"), std::nullopt);
  store.deleteRecords({"../outside"});
  EXPECT_TRUE(std::filesystem::exists(folder_ / "outside"));
}

TEST_F(FolderStore, OversizedFilesAreNotRead) {
  FolderRendezvousStore store(folder_.path());
  store.save(RendezvousKind::knock, knockName(3), Bytes(FolderRendezvousStore::maximumRecordSize + 1));
  EXPECT_EQ(store.fetch(knockName(3)), std::nullopt);
}

TEST_F(FolderStore, KnocksPresentAtTheStartAndWrittenLaterAreReportedOnce) {
  FolderRendezvousStore writer(folder_.path());
  writer.save(RendezvousKind::knock, knockName(1), Bytes{1});
  auto store = watching();
  ASSERT_TRUE(knocks_.waitForTotal(1));
  writer.save(RendezvousKind::knock, knockName(2), Bytes{2});
  writer.save(RendezvousKind::rendezvous, entryName(2), Bytes{2});  // not a knock
  std::ofstream(folder_ / "Knock" / "notes.txt") << "ignored";
  ASSERT_TRUE(knocks_.waitForTotal(2));
  // Rewritten: a new version, reported again.
  writer.save(RendezvousKind::knock, knockName(2), Bytes{3});
  ASSERT_TRUE(knocks_.waitForTotal(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(knocks_.counts(), (std::map<std::string, int>{{knockName(1), 1}, {knockName(2), 2}}));
}

TEST_F(FolderStore, AHalfWrittenFileIsReportedOnlyWhenComplete) {
  auto store = watching();
  const Bytes sealed(80, 0x5A);
  writeInPlace(knockName(4), sealed, [&] {
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(knocks_.total(), 0);
  });
  ASSERT_TRUE(knocks_.waitForTotal(1));
  EXPECT_EQ(store->fetch(knockName(4)), sealed);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(knocks_.total(), 1);
}

TEST_F(FolderStore, ARescanFindsMissedKnocksAndForgetsRemovedOnes) {
  auto store = watching(200ms);
  FolderRendezvousStore writer(folder_.path());
  writer.save(RendezvousKind::knock, knockName(5), Bytes{5});
  ASSERT_TRUE(knocks_.waitForTotal(1));
  // The sync tool replaces the whole folder: the watch is gone, the rescan comes back.
  std::filesystem::rename(folder_ / "Knock", folder_ / "Knock-old");
  std::filesystem::create_directories(folder_ / "Knock");
  std::filesystem::copy_file(folder_ / "Knock-old" / knockName(5), folder_ / "Knock" / knockName(6));
  ASSERT_TRUE(knocks_.waitForTotal(2, 3s));
  // Removed by the sync tool and put back unchanged later: seen as a new knock.
  std::filesystem::rename(folder_ / "Knock" / knockName(6), folder_ / "held");
  std::this_thread::sleep_for(400ms);
  std::filesystem::rename(folder_ / "held", folder_ / "Knock" / knockName(6));
  ASSERT_TRUE(knocks_.waitForTotal(3, 3s));
  EXPECT_EQ(knocks_.counts()[knockName(6)], 2);
}

TEST_F(FolderStore, ABurstOfAThousandKnocksIsSeenOnceEach) {
  auto store = watching(500ms);
  FolderRendezvousStore writer(folder_.path());
  for (int i = 0; i < 1000; ++i)
    writer.save(RendezvousKind::knock, knockName(i), Bytes{static_cast<std::uint8_t>(i)});
  ASSERT_TRUE(knocks_.waitForTotal(1000, 20s)) << knocks_.total();
  std::this_thread::sleep_for(700ms);  // past a rescan, which must add nothing
  const auto counts = knocks_.counts();
  EXPECT_EQ(counts.size(), 1000u);
  for (const auto& [name, count] : counts) EXPECT_EQ(count, 1) << name;
}

TEST(MemoryStore, SavesFailsOnRequestAndReportsKnocksOnceSubscribed) {
  MemoryRendezvousStore store;
  std::vector<std::string> knocks;
  store.onKnock = [&](const std::string& name) { knocks.push_back(name); };
  store.save(RendezvousKind::knock, knockName(1), Bytes{1});
  store.subscribeToKnocks();
  store.save(RendezvousKind::knock, knockName(2), Bytes{2});
  EXPECT_EQ(knocks, std::vector<std::string>{knockName(2)});
  store.failNextSave(RendezvousStoreError("offline", 600));
  try {
    store.save(RendezvousKind::rendezvous, entryName(1), Bytes{1});
    ADD_FAILURE() << "no error";
  } catch (const RendezvousStoreError& error) {
    EXPECT_STREQ(error.what(), "offline");
    EXPECT_EQ(error.retryAfter, 600);
  }
  EXPECT_EQ(store.fetch(entryName(1)), std::nullopt);
  store.deleteRecords({});
  EXPECT_TRUE(store.deletions().empty());
}

}  // namespace
}  // namespace halvorn
