// labels: threaded
// Clipboard text, clipboard images and files between the real host server and the real
// stream client over loopback UDP, cleanly and through the lossy relay.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "support/TransferRig.h"

namespace halvorn {
namespace {

using testing::TransferFailure;
using testing::TransferRig;
using testing::TransferRigOptions;
using namespace std::chrono_literals;

Bytes randomData(std::size_t size, unsigned seed = 11) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  return data;
}

void writeFile(const std::filesystem::path& file, const Bytes& data) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::size_t filesIn(const std::filesystem::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(folder, error);
       !error && it != std::filesystem::directory_iterator(); ++it)
    ++count;
  return count;
}

TEST(TransferLoopback, FilesGoBothWaysAndLandUnderFreeNames) {
  TransferRig rig;
  const Bytes data = randomData(700'000);
  writeFile(rig.scratch / "report.pdf", data);
  writeFile(rig.downloads / "report.pdf", toBytes("already here"));
  rig.client().sendFile(rig.scratch / "report.pdf");
  ASSERT_TRUE(rig.waitFor([&] { return !rig.hostEvents().files.empty(); }));
  const auto received = rig.hostEvents().files[0];
  EXPECT_EQ(received, rig.downloads / "report 2.pdf");
  EXPECT_EQ(testing::fileDigest(received), testing::fileDigest(rig.scratch / "report.pdf"));
  const auto log = rig.hostLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "File received: " + received.string()), log.end());

  rig.host().sendFile(received);
  ASSERT_TRUE(rig.waitFor([&] { return !rig.clientEvents().files.empty(); }));
  EXPECT_EQ(testing::fileDigest(rig.clientEvents().files[0]), testing::fileDigest(received));
  EXPECT_TRUE(rig.waitFor([&] {
    const auto lines = rig.hostLog();
    return std::find(lines.begin(), lines.end(), "File sent: report 2.pdf") != lines.end();
  }));
  // The sender's progress ends at the whole size.
  const auto progress = rig.hostEvents().progress;
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().bytes, data.size());
  EXPECT_EQ(filesIn(rig.hostTransfers / "transfers"), 0U);
}

TEST(TransferLoopback, ClipboardTextAndImagesReachTheOtherEnd) {
  TransferRig rig;
  std::string text(262'144, 'x');
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<char>('a' + i % 26);
  rig.host().sendClipboard(text);
  ASSERT_TRUE(rig.waitFor([&] { return !rig.clientEvents().clipboards.empty(); }));
  EXPECT_EQ(rig.clientEvents().clipboards[0], text);

  const Bytes picture = randomData(150'000, 5);
  rig.host().sendClipboardImage(picture);
  rig.client().sendClipboardImage(randomData(90'000, 6));
  ASSERT_TRUE(
      rig.waitFor([&] { return !rig.clientEvents().images.empty() && !rig.hostEvents().images.empty(); }));
  EXPECT_EQ(rig.clientEvents().images[0], picture);
  EXPECT_EQ(rig.hostEvents().images[0], randomData(90'000, 6));
  // Received images never stay on disk.
  EXPECT_EQ(filesIn(rig.hostTransfers / "transfers"), 0U);
  EXPECT_EQ(filesIn(rig.clientTransfers / "transfers"), 0U);
}

TEST(TransferLoopback, ClipboardTextOfTheLargestSizeArrivesWholeThroughLoss) {
  TransferRig rig(testing::lossyBothWays());
  std::mt19937 random(4);
  std::string text(262'144, ' ');
  for (auto& c : text) c = static_cast<char>('!' + random() % 90);
  rig.host().sendClipboard(text);
  ASSERT_TRUE(rig.waitFor([&] { return !rig.clientEvents().clipboards.empty(); }, 15s));
  EXPECT_EQ(rig.clientEvents().clipboards, std::vector<std::string>{text});
}

TEST(TransferLoopback, AFileCrossesTheLossyRelayIntact) {
  TransferRig rig(testing::lossyBothWays());
  writeFile(rig.scratch / "movie.mp4", randomData(4 << 20));
  rig.client().sendFile(rig.scratch / "movie.mp4");
  rig.host().sendFile(rig.scratch / "movie.mp4");
  ASSERT_TRUE(
      rig.waitFor([&] { return !rig.hostEvents().files.empty() && !rig.clientEvents().files.empty(); }, 60s));
  EXPECT_EQ(testing::fileDigest(rig.hostEvents().files[0]), testing::fileDigest(rig.scratch / "movie.mp4"));
  EXPECT_EQ(testing::fileDigest(rig.clientEvents().files[0]), testing::fileDigest(rig.scratch / "movie.mp4"));
}

TEST(TransferLoopback, TransfersEndWithTheSessionOnBothSides) {
  TransferRig rig;
  writeFile(rig.scratch / "big.bin", randomData(64 << 20));
  rig.client().sendFile(rig.scratch / "big.bin");
  ASSERT_TRUE(rig.waitFor([&] {
    const auto p = rig.hostEvents().progress;
    return !p.empty() && p.back().bytes > 0;
  }));
  rig.stopClient();
  ASSERT_TRUE(rig.waitFor([&] { return !rig.hostEvents().failures.empty(); }));
  EXPECT_EQ(rig.hostEvents().failures[0].reason, "the client disconnected");
  ASSERT_EQ(rig.clientEvents().failures.size(), 1U);
  EXPECT_EQ(rig.clientEvents().failures[0].reason, "session closed");
  EXPECT_EQ(filesIn(rig.hostTransfers / "transfers"), 0U);
  EXPECT_TRUE(rig.hostEvents().files.empty());
}

TEST(TransferLoopback, ANewHelloEndsTheTransfersOfTheClientBefore) {
  TransferRig rig;
  writeFile(rig.scratch / "big.bin", randomData(64 << 20));
  rig.host().sendFile(rig.scratch / "big.bin");
  ASSERT_TRUE(rig.waitFor([&] {
    const auto p = rig.clientEvents().progress;
    return !p.empty() && p.back().bytes > 0;
  }));
  // The same device again from a new port, as after a network change; the old session gets
  // no goodbye.
  rig.connectClient();
  ASSERT_TRUE(rig.waitFor([&] { return !rig.hostEvents().failures.empty(); }));
  EXPECT_EQ(rig.hostEvents().failures[0].reason, "the connection changed, try again");
}

TEST(TransferLoopback, AFileOfferedWithoutASessionIsReportedWithoutAnId) {
  TransferRig rig;
  rig.stopClient();
  ASSERT_TRUE(rig.waitFor([&] {
    const auto lines = rig.hostLog();
    return std::any_of(lines.begin(), lines.end(),
                       [](const auto& l) { return l.rfind("Streaming stopped", 0) == 0; });
  }));
  writeFile(rig.scratch / "notes.txt", toBytes("notes"));
  rig.host().sendFile(rig.scratch / "notes.txt");
  ASSERT_TRUE(rig.waitFor([&] { return !rig.hostEvents().failures.empty(); }));
  EXPECT_EQ(rig.hostEvents().failures[0],
            (TransferFailure{"notes.txt", "no device connected", std::nullopt}));
  rig.client().sendFile(rig.scratch / "notes.txt");
  ASSERT_TRUE(rig.waitFor([&] { return !rig.clientEvents().failures.empty(); }));
  EXPECT_EQ(rig.clientEvents().failures[0], (TransferFailure{"notes.txt", "not connected", std::nullopt}));
}

}  // namespace
}  // namespace halvorn
