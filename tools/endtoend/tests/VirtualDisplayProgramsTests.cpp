// labels: xorg;threaded
// The host runner on an Xorg of the test's own (dummy driver) streaming to the command-line
// client: the display list, switching to a second output, the extra and the mirrored display
// at the device's size, an output turned off mid-stream, and a host killed while it held a
// virtual display, then started again.

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HalvornHostKit/desktop/DisplayLookup.h"
#include "support/ChildProcess.h"
#include "support/PrivateXServer.h"

namespace halvorn {
namespace {

using testing::ChildProcess;
using namespace std::chrono_literals;

const std::string listeningPrefix = "Listening on UDP port ";
const std::string extendedID = std::to_string(0xFFFFFF01u);
const std::string mirroredID = std::to_string(0xFFFFFF02u);

class Folder {
 public:
  Folder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("halvorn-virtual-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The first line starting with `prefix` among those after the first `mark` lines.
std::optional<std::string> lineAfter(ChildProcess& process, std::size_t mark, const std::string& prefix) {
  return process.waitForLine([&, index = std::size_t{0}](const std::string& line) mutable {
    return index++ >= mark && line.starts_with(prefix);
  });
}

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class VirtualDisplayPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::PrivateXServer::startDummyXorg();
    if (!server) GTEST_SKIP() << "needs root and the Xorg dummy driver";
    ::setenv("DISPLAY", server->display().c_str(), 1);
    // A second physical output, right of the first.
    ASSERT_EQ(xrandr("--addmode DUMMY1 1024x768 && xrandr --output DUMMY1 --mode 1024x768 --pos 1280x0"), 0);
    ASSERT_TRUE(eventually([&] { return readDisplays(server->display()).size() == 2; }));
  }

  int xrandr(const std::string& arguments) {
    return std::system(("DISPLAY=" + server->display() + " xrandr " + arguments).c_str());
  }
  std::optional<DisplayEntry> display(const std::string& name) {
    for (auto& d : readDisplays(server->display())) {
      if (d.name == name) return d;
    }
    return std::nullopt;
  }
  bool hasOwnDisplay() {
    const auto displays = readDisplays(server->display());
    return std::any_of(displays.begin(), displays.end(),
                       [](const DisplayEntry& d) { return isOwnVirtualDisplay(d); });
  }
  std::pair<int, int> screenSize() {
    xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr);
    std::pair<int, int> size{geometry ? geometry->width : 0, geometry ? geometry->height : 0};
    std::free(geometry);
    xcb_disconnect(c);
    return size;
  }

  std::unique_ptr<ChildProcess> startHost() {
    auto host = std::make_unique<ChildProcess>(
        HALVORN_HOST_PROGRAM, std::vector<std::string>{"--port", "0", "--state-dir", hostState.string(),
                                                       "--no-announce", "--approve-pairing"});
    const auto listening = host->waitForLineStartingWith(listeningPrefix);
    EXPECT_TRUE(listening);
    if (listening) port = std::stoi(listening->substr(listeningPrefix.size()));
    return host;
  }
  std::unique_ptr<ChildProcess> startClient() {
    return std::make_unique<ChildProcess>(
        HALVORN_CLIENT_PROGRAM,
        std::vector<std::string>{"127.0.0.1:" + std::to_string(port), "--state-dir", clientState.string(),
                                 "--name", "Test iPad", "--yes", "--commands", "--screen", "2388x1668"});
  }

  // "Display <id> <w>x<h> <name>" lines after the last "Displays:" line.
  std::vector<std::string> lastList(ChildProcess& client) {
    const auto lines = client.lines();
    auto header = std::find_if(lines.rbegin(), lines.rend(),
                               [](const std::string& l) { return l.starts_with("Displays: "); });
    std::vector<std::string> out;
    for (auto it = header.base(); it != lines.end() && it->starts_with("Display "); ++it) out.push_back(*it);
    return out;
  }

  std::unique_ptr<testing::PrivateXServer> server;
  Folder hostState;
  Folder clientState;
  int port = 0;
};

TEST_F(VirtualDisplayPrograms, SwitchesDisplaysMakesVirtualOnesAndRepairsAfterAKill) {
  const auto main = display("DUMMY0");
  const auto side = display("DUMMY1");
  ASSERT_TRUE(main && side);
  const std::string mainID = std::to_string(main->id);
  const std::string sideID = std::to_string(side->id);
  const auto grownFrom = screenSize();

  auto host = startHost();
  auto client = startClient();
  const bool configured = client->waitForLineStartingWith("Config 1280x720").has_value();
  if (!configured) {
    for (const auto& line : host->lines()) std::fprintf(stderr, "host: %s\n", line.c_str());
    for (const auto& line : client->lines()) std::fprintf(stderr, "client: %s\n", line.c_str());
  }
  ASSERT_TRUE(configured);
  ASSERT_TRUE(client->waitForLineStartingWith("Displays: 4, current " + mainID));
  ASSERT_TRUE(client->waitForLineStartingWith("Host info: "));
  ASSERT_TRUE(eventually([&] { return lastList(*client).size() == 4; }));
  EXPECT_EQ(lastList(*client),
            (std::vector<std::string>{"Display " + mainID + " 1280x720 DUMMY0",
                                      "Display " + sideID + " 1024x768 DUMMY1",
                                      "Display " + mirroredID + " 2388x1668 Computer Resized for iPad",
                                      "Display " + extendedID + " 2388x1668 Extra Display for iPad"}));

  std::size_t h = 0;
  std::size_t c = 0;
  // The second output.
  h = host->lines().size();
  c = client->lines().size();
  client->writeLine("select " + sideID);
  EXPECT_TRUE(lineAfter(*client, c, "Config 1024x768"));
  EXPECT_TRUE(lineAfter(*client, c, "Displays: 4, current " + sideID));

  // The extra display at the device's size.
  h = host->lines().size();
  c = client->lines().size();
  client->writeLine("select " + extendedID);
  EXPECT_TRUE(lineAfter(*host, h, "Display for the iPad created: 2388\u00d71668"));
  EXPECT_TRUE(lineAfter(*client, c, "Config 2388x1668"));
  EXPECT_TRUE(lineAfter(*client, c, "Displays: 4, current " + extendedID));
  EXPECT_TRUE(hasOwnDisplay());
  EXPECT_EQ(display("DUMMY0")->x, 0);

  // The mirrored one: the physical output shows it; its earlier state comes back at release.
  h = host->lines().size();
  c = client->lines().size();
  client->writeLine("select " + mirroredID);
  EXPECT_TRUE(lineAfter(*host, h, "Display for the iPad created: 2388\u00d71668, mirrored"));
  EXPECT_TRUE(lineAfter(*client, c, "Displays: 4, current " + mirroredID));
  EXPECT_TRUE(eventually([&] { return display("DUMMY0") && display("DUMMY0")->x >= 1280 + 1024; }));
  h = host->lines().size();
  c = client->lines().size();
  client->writeLine("select " + sideID);
  EXPECT_TRUE(lineAfter(*client, c, "Config 1024x768"));
  EXPECT_TRUE(eventually([&] {
    const auto restored = display("DUMMY0");
    return restored && restored->x == 0 && restored->width == 1280 && !hasOwnDisplay();
  }));
  EXPECT_EQ(screenSize(), grownFrom);

  // The output turned off mid-stream: the main display takes over.
  h = host->lines().size();
  c = client->lines().size();
  ASSERT_EQ(xrandr("--output DUMMY1 --off"), 0);
  EXPECT_TRUE(lineAfter(*client, c, "Config 1280x720"));
  EXPECT_TRUE(lineAfter(*client, c, "Displays: 3, current " + mainID));

  // Killed while holding a virtual display; the next start takes it away.
  const auto beforeKill = screenSize();
  h = host->lines().size();
  c = client->lines().size();
  client->writeLine("select " + extendedID);
  EXPECT_TRUE(lineAfter(*host, h, "Display for the iPad created: "));
  EXPECT_TRUE(lineAfter(*client, c, "Displays: 3, current " + extendedID));
  EXPECT_NE(screenSize(), beforeKill);
  host->signal(SIGKILL);
  host->wait();
  EXPECT_TRUE(hasOwnDisplay());
  const auto clientLines = client->lines();
  EXPECT_EQ(std::count_if(clientLines.begin(), clientLines.end(),
                          [](const std::string& l) { return l.starts_with("Disconnected: "); }),
            0);
  client->signal(SIGTERM);
  client->wait();

  auto again = startHost();
  EXPECT_TRUE(eventually([&] { return !hasOwnDisplay() && screenSize() == beforeKill; }));
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(), 0);
}

}  // namespace
}  // namespace halvorn
