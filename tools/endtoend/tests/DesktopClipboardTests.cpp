// labels: threaded
// The desktop's clipboard and the device's, through the host runner on an X server of the
// test's own and the command-line client: a copy on the desktop reaches the device, unless a
// password manager's marker type is beside it; the device's text lands on CLIPBOARD and is not
// sent back.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/PrivateXServer.h"
#include "support/ProgramsOnDisplay.h"
#include "support/XClipboard.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string clientClipboardPrefix = "Clipboard text of ";
// Several of the runner's clipboard polls.
constexpr auto quietSpell = 1500ms;

class DesktopClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::PrivateXServer::start(320, 240);
    if (!server) GTEST_SKIP() << "no Xvfb";
    std::random_device random;
    folder = std::filesystem::temp_directory_path() / ("halvorn-clipboard-" + std::to_string(random()));
    std::filesystem::create_directories(folder);
    setenv("DISPLAY", server->display().c_str(), 1);
    auto running = testing::startHostRunner(folder / "host");
    host = std::move(running.process);
    hostPort = running.port;
    ASSERT_NE(hostPort, 0);
  }
  void TearDown() override {
    if (client) client->signal(SIGTERM), client->wait();
    if (host) host->signal(SIGTERM), host->wait();
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
  void connect(std::vector<std::string> extra = {}) {
    client = std::make_unique<ChildProcess>(HALVORN_CLIENT_PROGRAM,
                                            testing::clientArguments(hostPort, folder / "client", extra));
    ASSERT_TRUE(host->waitForLineStartingWith("Active client: "));
    // The runner's loop learns of the client after the host queue does.
    std::this_thread::sleep_for(200ms);
  }
  int clipboardsAtClient() {
    int count = 0;
    for (const auto& line : client->lines()) count += line.starts_with(clientClipboardPrefix) ? 1 : 0;
    return count;
  }

  std::unique_ptr<testing::PrivateXServer> server;
  std::filesystem::path folder;
  std::unique_ptr<ChildProcess> host;
  std::unique_ptr<ChildProcess> client;
  std::uint16_t hostPort = 0;
};

TEST_F(DesktopClipboard, ACopyReachesTheDeviceUnlessAPasswordManagerMarksIt) {
  connect();
  {
    testing::ClipboardOwner secret(server->display(), "hunter2 hunter2", {"x-kde-passwordManagerHint"});
    std::this_thread::sleep_for(quietSpell);
    EXPECT_EQ(clipboardsAtClient(), 0) << "a marked copy was sent";
  }
  const std::string text = "copied on the desktop \u00e9";
  testing::ClipboardOwner copy(server->display(), text);
  EXPECT_EQ(client->waitForLineStartingWith(clientClipboardPrefix),
            clientClipboardPrefix + std::to_string(text.size()) + " bytes");
}

TEST_F(DesktopClipboard, TheDevicesTextLandsOnTheClipboardAndIsNotSentBack) {
  const std::string text = "from the device \u2014 42";
  connect({"--send-clipboard", text});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (testing::clipboardText(server->display()) != text && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testing::clipboardText(server->display()), text);
  std::this_thread::sleep_for(quietSpell);
  EXPECT_EQ(clipboardsAtClient(), 0) << "the device's own text came back";
}

}  // namespace
}  // namespace halvorn
