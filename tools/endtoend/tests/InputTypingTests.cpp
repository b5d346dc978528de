// labels: threaded
// The device's keys and pastes reach a real terminal: the host runner on an X server of the
// test's own, a terminal that writes what it is typed into a file, and the command-line client
// typing into it, over a clean link and through a lossy relay.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "HalvornStream/base/SerialQueue.h"
#include "HalvornTestTools/LossyRelay.h"
#include "support/ChildProcess.h"
#include "support/PrivateXServer.h"
#include "support/ProgramsOnDisplay.h"
#include "support/XClipboard.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr auto typingDeadline = 30s;

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class InputTyping : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::PrivateXServer::start(800, 600);
    if (!server) GTEST_SKIP() << "no Xvfb";
    std::random_device random;
    folder = std::filesystem::temp_directory_path() / ("halvorn-typing-" + std::to_string(random()));
    std::filesystem::create_directories(folder);
    typed = folder / "typed.txt";
    // The programs below inherit the display.
    setenv("DISPLAY", server->display().c_str(), 1);
    // A terminal over the whole screen: with no window manager the keyboard follows the pointer.
    terminal = std::make_unique<ChildProcess>(
        "/usr/bin/xterm",
        std::vector<std::string>{"-geometry", "200x80+0+0", "-e", "sh", "-c", "cat > " + typed.string()});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(typed) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(typed)) << "the terminal did not start";
    auto running = testing::startHostRunner(folder / "host");
    host = std::move(running.process);
    hostPort = running.port;
    ASSERT_NE(hostPort, 0);
  }
  void TearDown() override {
    if (host) host->signal(SIGTERM), host->wait();
    if (terminal) terminal->signal(SIGTERM), terminal->wait();
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  // Runs the client against `port` with input options until `done` holds or the deadline.
  bool runClient(std::uint16_t port, std::vector<std::string> input, const std::function<bool()>& done) {
    ChildProcess client(HALVORN_CLIENT_PROGRAM, testing::clientArguments(port, folder / "client", input));
    EXPECT_TRUE(client.waitForLineStartingWith("Input sent: "));
    const auto deadline = std::chrono::steady_clock::now() + typingDeadline;
    bool reached = false;
    while (!(reached = done()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    client.signal(SIGTERM);
    client.wait();
    return reached;
  }

  std::unique_ptr<testing::PrivateXServer> server;
  std::filesystem::path folder;
  std::filesystem::path typed;
  std::unique_ptr<ChildProcess> terminal;
  std::unique_ptr<ChildProcess> host;
  std::uint16_t hostPort = 0;
};

TEST_F(InputTyping, EveryKeyReachesTheTerminalOnceAndInOrderOnACleanAndALossyLink) {
  const std::string first = "The quick brown fox jumps over 13 lazy dogs! {ok} Gr\u00f6\u00dfe 5\u20ac\n";
  EXPECT_TRUE(
      runClient(hostPort, {"--click", "20,20", "--type", first}, [&] { return contents(typed) == first; }))
      << "typed: " << contents(typed);

  SerialQueue relayQueue("halvorn.test.relay");
  testing::Impairment impaired;
  impaired.loss = 0.05;
  impaired.duplicate = 0.05;
  impaired.reorder = 0.1;
  impaired.seed = 14;
  testing::LossyRelay relay(0, UdpEndpoint::loopbackV4(hostPort), impaired, impaired, relayQueue);
  // Long enough that numbering and resends are exercised across many messages.
  std::string second;
  for (int line = 0; line < 4; ++line)
    second += "line " + std::to_string(line) + ": sphinx of black quartz, judge my vow\n";
  EXPECT_TRUE(runClient(relay.port(), {"--type", second}, [&] { return contents(typed) == first + second; }))
      << "typed: " << contents(typed);
  const auto counters = relay.counters();
  EXPECT_GT(counters.toHostDropped, 0u);
  EXPECT_GT(counters.toClientDropped, 0u);
}

TEST_F(InputTyping, APastedTextLandsOnTheClipboardOfTheDesktop) {
  const std::string text = "pasted from the device \u2014 \u00e9t\u00e9";
  EXPECT_TRUE(runClient(hostPort, {"--click", "20,20", "--paste", text},
                        [&] { return testing::clipboardText(server->display()) == text; }));
  const auto lines = host->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Clipboard text from the device: " + std::to_string(text.size()) + " bytes"),
            lines.end());
}

}  // namespace
}  // namespace halvorn
