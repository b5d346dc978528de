// The privacy curtain on Xorg with the dummy video driver, whose outputs have real gamma
// ramps: every covered output reads back as zero while curtained and as its original after,
// an output attached while curtained goes dark too, and ramps left dark by a killed process
// come back at the next start.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "HalvornHostKit/desktop/PrivacyCurtain.h"
#include "support/PrivateXServer.h"

namespace halvorn {
namespace {

bool allZero(const PrivacyCurtain::Ramp& ramp) {
  auto zero = [](const std::vector<std::uint16_t>& channel) {
    return std::all_of(channel.begin(), channel.end(), [](std::uint16_t v) { return v == 0; });
  };
  return !ramp.red.empty() && zero(ramp.red) && zero(ramp.green) && zero(ramp.blue);
}

class CurtainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = testing::PrivateXServer::startDummyXorg();
    if (!server) return;
    char pattern[] = "/tmp/halvorn-curtain-XXXXXX";
    folder = ::mkdtemp(pattern);
  }
  static void TearDownTestSuite() {
    server.reset();
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  }
  void SetUp() override {
    if (!server) GTEST_SKIP() << "Xorg with the dummy driver could not start (needs root)";
    stateFile = folder / "curtain-gamma";
    std::filesystem::remove(stateFile);
    xrandr("--output DUMMY1 --off");
    xrandr("--output DUMMY0 --gamma 0.8:0.9:1.1");
  }
  static void xrandr(const std::string& arguments) {
    std::system(("xrandr -display " + server->display() + " " + arguments + " >/dev/null 2>&1").c_str());
  }
  PrivacyCurtain curtain() const { return PrivacyCurtain(server->display(), stateFile); }

  static std::unique_ptr<testing::PrivateXServer> server;
  static std::filesystem::path folder;
  std::filesystem::path stateFile;
};
std::unique_ptr<testing::PrivateXServer> CurtainTest::server;
std::filesystem::path CurtainTest::folder;

TEST_F(CurtainTest, RampsAreZeroWhileCurtainedAndTheOriginalsAfter) {
  PrivacyCurtain probe(server->display(), folder / "unused");
  const auto originals = probe.currentRamps();
  ASSERT_EQ(originals.size(), 1u);
  ASSERT_FALSE(allZero(originals[0]));
  {
    PrivacyCurtain up = curtain();
    up.setActive(true);
    const auto dark = probe.currentRamps();
    ASSERT_EQ(dark.size(), 1u);
    EXPECT_TRUE(allZero(dark[0]));
    // The originals are on disk while it is dark.
    EXPECT_TRUE(std::filesystem::exists(stateFile));
    up.setActive(true);
    EXPECT_TRUE(allZero(probe.currentRamps()[0]));
    up.setActive(false);
    EXPECT_EQ(probe.currentRamps(), originals);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
    // Lowering twice does nothing.
    up.setActive(false);
    EXPECT_EQ(probe.currentRamps(), originals);
  }
  EXPECT_EQ(probe.currentRamps(), originals);
}

TEST_F(CurtainTest, OutputAttachedWhileCurtainedGoesDarkAndComesBack) {
  PrivacyCurtain probe(server->display(), folder / "unused");
  PrivacyCurtain up = curtain();
  up.setActive(true);
  xrandr("--addmode DUMMY1 800x600");
  xrandr("--output DUMMY1 --mode 800x600 --right-of DUMMY0");
  const auto bothBefore = probe.currentRamps();
  ASSERT_EQ(bothBefore.size(), 2u);
  up.coverScreens();
  for (const auto& ramp : probe.currentRamps()) EXPECT_TRUE(allZero(ramp)) << "crtc " << ramp.crtc;
  up.setActive(false);
  const auto after = probe.currentRamps();
  ASSERT_EQ(after.size(), 2u);
  for (const auto& ramp : after) EXPECT_FALSE(allZero(ramp)) << "crtc " << ramp.crtc;
}

TEST_F(CurtainTest, RampsLeftDarkByAKilledProcessComeBackAtTheNextStart) {
  PrivacyCurtain probe(server->display(), folder / "unused");
  const auto originals = probe.currentRamps();
  const pid_t child = ::fork();
  if (child == 0) {
    auto* up = new PrivacyCurtain(server->display(), stateFile);
    up->setActive(true);
    ::_exit(0);  // dies curtained: nothing is restored
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_TRUE(allZero(probe.currentRamps()[0]));
  curtain().restoreAfterCrash();
  EXPECT_EQ(probe.currentRamps(), originals);
  EXPECT_FALSE(std::filesystem::exists(stateFile));
}

TEST(CurtainState, DecodingRefusesWhatIsNotOurs) {
  const std::vector<PrivacyCurtain::Ramp> ramps = {{7, {0, 100, 65535}, {1, 2, 3}, {4, 5, 6}}};
  EXPECT_EQ(PrivacyCurtain::decode(PrivacyCurtain::encode(ramps)), ramps);
  const char* bad[] = {
      "",
      "{}",
      "[1]",
      R"([{"crtc": -1, "red": [], "green": [], "blue": []}])",
      R"([{"crtc": 1, "red": [70000], "green": [1], "blue": [1]}])",
      R"([{"crtc": 1, "red": [1, 2], "green": [1], "blue": [1]}])",
      R"([{"crtc": 1, "red": [1]}])",
  };
  for (const char* text : bad) EXPECT_FALSE(PrivacyCurtain::decode(text)) << text;
}

}  // namespace
}  // namespace halvorn
