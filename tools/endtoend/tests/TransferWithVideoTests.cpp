// labels: x11
// A file goes each way through the lossy relay (5 % loss, 2 % duplication, 5 % reordering,
// jitter) while a scrolling screen streams: both arrive whole, and the frame rate during the
// transfers is compared with the rate before them. HALVORN_TRANSFER_WITH_VIDEO_MIB sets the
// size of each file (default 4, for CI); from 64 MiB on the rate must stay within 10 %.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "support/ScreenPictures.h"
#include "support/ScrollingScreen.h"
#include "support/StreamRig.h"
#include "support/TempDirectory.h"
#include "support/TransferRig.h"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;

constexpr int scrollStep = 8;
constexpr auto settle = 2s;
constexpr auto measureWithout = 3s;
constexpr std::size_t rateCheckedFromMiB = 64;

TEST(TransferWithVideo, FilesCrossTheLossyRelayWhileTheScreenStreams) {
  const auto size = screenSize();
  ASSERT_TRUE(size) << "no X server on $DISPLAY";
  const char* mibText = std::getenv("HALVORN_TRANSFER_WITH_VIDEO_MIB");
  const std::size_t mib = mibText ? static_cast<std::size_t>(std::max(1L, std::atol(mibText))) : 4;

  TempDirectory folder;
  const auto source = folder / "source.bin";
  writeRandomFile(source, mib, 3);

  std::mutex mutex;
  std::vector<std::filesystem::path> atHost, atClient;
  // Those reported before the rig stops: stopping cancels a send whose last acknowledgement
  // has not come back yet, although the other end holds the whole file.
  std::vector<std::string> failures, failuresAtEnd;
  StreamRigOptions options;
  options.bands = 2;
  options.toHost = lossyTransferLink(31);
  options.toClient = lossyTransferLink(32);
  options.transferRoot = folder.path();
  options.configureHost = [&](HostServer& host) {
    host.onFileReceived = [&](const std::filesystem::path& file) {
      std::lock_guard lock(mutex);
      atHost.push_back(file);
    };
    host.onTransferFailed = [&](const std::string&, const std::string& reason, std::optional<std::uint32_t>) {
      std::lock_guard lock(mutex);
      failures.push_back("host: " + reason);
    };
  };
  options.configureClient = [&](StreamClient& client) {
    client.onFileReceived = [&](const std::filesystem::path& file, const std::string&, std::uint32_t) {
      std::lock_guard lock(mutex);
      atClient.push_back(file);
    };
    client.onTransferFailed = [&](const std::string&, const std::string& reason,
                                  std::optional<std::uint32_t>) {
      std::lock_guard lock(mutex);
      failures.push_back("device: " + reason);
    };
  };
  ScrollingScreen screen(size->first, size->second, scrollStep);
  StreamRig rig(options);
  rig.onPicture([&](const ComposedPicture& picture) { screen.offer(picture); });

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> measureFrom, transfersFrom, transfersUntil;
  std::size_t picturesAtMeasure = 0, picturesAtTransfer = 0, picturesAtEnd = 0;
  const auto deadline = std::chrono::seconds(30 + mib);
  ASSERT_TRUE(screen.scroll(settle, [&](ScrollingScreen::Elapsed elapsed) {
    const auto now = Clock::now();
    // The first picture can take a while through the lossy relay on a loaded machine: the
    // measure begins once pictures come.
    if (elapsed >= settle && !measureFrom && rig.pictureCount() > 0) {
      measureFrom = now;
      picturesAtMeasure = rig.pictureCount();
    }
    if (measureFrom && now - *measureFrom >= measureWithout && !transfersFrom) {
      transfersFrom = now;
      picturesAtTransfer = rig.pictureCount();
      rig.client().sendFile(source);
      rig.host().sendFile(source);
    }
    if (transfersFrom) {
      std::lock_guard lock(mutex);
      if ((!atHost.empty() && !atClient.empty()) || !failures.empty()) {
        transfersUntil = now;
        picturesAtEnd = rig.pictureCount();
        failuresAtEnd = failures;
        return false;
      }
    }
    return elapsed < deadline;
  }));
  rig.stop();
  screen.finish();

  std::lock_guard lock(mutex);
  ASSERT_TRUE(failuresAtEnd.empty()) << failuresAtEnd.front();
  ASSERT_TRUE(measureFrom) << "no picture arrived: " << rig.receptionSummary();
  ASSERT_TRUE(transfersUntil) << "the transfers did not finish in time";
  ASSERT_EQ(atHost.size(), 1U);
  ASSERT_EQ(atClient.size(), 1U);
  const std::string digest = fileDigest(source);
  EXPECT_EQ(fileDigest(atHost[0]), digest);
  EXPECT_EQ(fileDigest(atClient[0]), digest);

  // A stream that never started would compare nothing with nothing.
  ASSERT_GT(picturesAtTransfer, picturesAtMeasure) << "no pictures arrived before the transfers";
  const double without = static_cast<double>(picturesAtTransfer - picturesAtMeasure) /
                         std::chrono::duration<double>(*transfersFrom - *measureFrom).count();
  const double seconds = std::chrono::duration<double>(*transfersUntil - *transfersFrom).count();
  const double with = static_cast<double>(picturesAtEnd - picturesAtTransfer) / seconds;
  std::printf(
      "%zu MiB each way in %.2f s (goodput %.1f MiB/s each way); %.1f pictures/s before, %.1f during\n", mib,
      seconds, static_cast<double>(mib) / seconds, without, with);
  if (mib >= rateCheckedFromMiB) {
    EXPECT_GE(with, 0.9 * without);
  }
}

}  // namespace
}  // namespace halvorn::testing
