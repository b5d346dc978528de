// Free space as the file system tells it: a small tmpfs of the test's own, mounted in a mount
// namespace of this process alone.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include "HalvornStream/transfer/FileTransfer.h"
#include "support/TempDirectory.h"

namespace halvorn {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

TEST(FileTransferSpace, OffersNeedHalfAGibibyteBesideThemOnTheRealFileSystem) {
  testing::TempDirectory mountPoint;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("h15-space", mountPoint.path().c_str(), "tmpfs", 0, "size=600m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";

  ManualClock clock;
  FileTransfer receiver(clock, FileTransfer::Options{mountPoint / "transfers", {}, 1});
  std::vector<StreamMessage> sent;
  receiver.send = [&](const StreamMessage& message) { sent.push_back(message); };
  struct Case {
    std::uint32_t id;
    std::uint64_t size;
    bool accepted;
  };
  // 600 MiB free: 100 MiB would leave less than 512 MiB, 50 MiB leaves enough, and a second
  // 50 MiB counts what the first still misses.
  for (const auto& c : std::vector<Case>{{1, 100 * MiB, false}, {2, 50 * MiB, true}, {3, 50 * MiB, false}}) {
    SCOPED_TRACE(c.id);
    sent.clear();
    receiver.handle(StreamMessage{StreamMessage::TransferOffer{c.id, TransferKind::file, c.size, "big.iso"}});
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(std::holds_alternative<StreamMessage::TransferAck>(sent[0].value), c.accepted);
    EXPECT_EQ(std::holds_alternative<StreamMessage::TransferCancel>(sent[0].value), !c.accepted);
  }
  receiver.cancelAll("done");
  EXPECT_TRUE(std::filesystem::is_empty(mountPoint / "transfers"));
  ::umount(mountPoint.path().c_str());
}

}  // namespace
}  // namespace halvorn
