// labels: threaded
// The display list, display switching, the client's virtual display and the host information,
// on manual queues with a scripted capturer, displays and virtual-screen factory.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "support/FakeTransport.h"
#include "support/HostFakes.h"
#include "support/ScriptedClient.h"
#include "support/StreamFakes.h"

namespace halvorn {
namespace {

using testing::FakeTransport;
using testing::ScriptedCapturer;
using testing::ScriptedClient;

constexpr std::uint32_t mirroredID = RemoteDisplay::virtualMirrored;
constexpr std::uint32_t extendedID = RemoteDisplay::virtualExtended;

StreamMessage::Hello iPadHello(std::uint16_t width = 2388, std::uint16_t height = 1668) {
  StreamMessage::Hello hello;
  hello.maxWidth = width;
  hello.maxHeight = height;
  hello.maxKbps = 20000;
  return hello;
}

class HostDisplaysTest : public ::testing::Test {
 protected:
  void SetUp() override { makeServer(true); }

  void makeServer(bool withFactory, std::shared_ptr<MainThreadExecutor> main = nullptr) {
    server.reset();
    HostServices services;
    services.queue = queue;
    services.captureTasks = captureTasks;
    services.capturer = capturer;
    services.awake = std::make_shared<testing::RecordingAwake>();
    services.displays = displays;
    services.mainThread = main ? main : mainThread;
    if (withFactory) services.virtualScreens = screens;
    services.encoders.make = testing::makeScriptedEncoder;
    services.transport = testing::fakeTransportInto(transport);
    server = HostServer::make(DeviceIdentity::generate(), trust, services);
    server->onLog = [this](const std::string& line) { logs.push_back(line); };
    server->start(5960, "Test Computer");
    pump();
  }

  void pump() {
    while (queue->runUntilIdle() + captureTasks->runUntilIdle() > 0) {
    }
  }
  void advance(HostTime by) {
    queue->advance(by);
    pump();
  }

  void deliver(const StreamMessage& message) {
    transport->receive("127.0.0.1", 40000, device.seal(message));
    pump();
  }
  void connect(const StreamMessage::Hello& hello = iPadHello()) {
    trust->trust(device.publicKeyView(), device.name());
    auto flow = transport->receive("127.0.0.1", 40000, device.connect());
    pump();
    auto answers = flow->take();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(device.acceptHello(answers[0]));
    deliver(StreamMessage{hello});
  }

  std::vector<StreamMessage> received() {
    std::vector<StreamMessage> messages;
    for (const auto& datagram : transport->latest("127.0.0.1", 40000)->take()) {
      if (auto message = device.open(datagram)) messages.push_back(std::move(*message));
    }
    return messages;
  }
  template <typename T>
  std::vector<T> receivedOf() {
    std::vector<T> out;
    for (auto& message : received()) {
      if (auto* body = std::get_if<T>(&message.value)) out.push_back(*body);
    }
    return out;
  }
  // The last display list sent since the last look.
  StreamMessage::Displays lastList() {
    auto lists = receivedOf<StreamMessage::Displays>();
    EXPECT_FALSE(lists.empty());
    return lists.empty() ? StreamMessage::Displays{} : lists.back();
  }
  int countLines(const std::string& line) const {
    return static_cast<int>(std::count(logs.begin(), logs.end(), line));
  }

  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  std::shared_ptr<ManualQueue> captureTasks = std::make_shared<ManualQueue>();
  std::shared_ptr<MemoryTrustStore> trust = std::make_shared<MemoryTrustStore>();
  std::shared_ptr<ScriptedCapturer> capturer = std::make_shared<ScriptedCapturer>();
  std::shared_ptr<testing::ScriptedDisplays> displays = std::make_shared<testing::ScriptedDisplays>();
  std::shared_ptr<testing::ScriptedScreens> screens = std::make_shared<testing::ScriptedScreens>();
  std::shared_ptr<testing::ImmediateMainThread> mainThread = std::make_shared<testing::ImmediateMainThread>();
  FakeTransport* transport = nullptr;
  std::shared_ptr<HostServer> server;
  ScriptedClient device{"Test iPad"};
  std::vector<std::string> logs;
};

// --- The list ---

TEST_F(HostDisplaysTest, OneDisplayAndAnIPadOfferTheMainDisplayAndBothVirtualKinds) {
  connect();
  const auto list = lastList();
  const std::vector<RemoteDisplay> expected = {{1, "Screen", 1280, 720},
                                               {mirroredID, "Computer Resized for iPad", 2388, 1668},
                                               {extendedID, "Extra Display for iPad", 2388, 1668}};
  EXPECT_EQ(list.displays, expected);
  EXPECT_EQ(list.current, 1u);
}

TEST_F(HostDisplaysTest, VirtualEntriesNeedAFactoryThatCanMakeThemAndAClientScreen) {
  struct Case {
    const char* what;
    bool factory;
    bool available;
    std::uint16_t width;
    std::uint16_t height;
  };
  for (const Case& c :
       {Case{"no factory", false, true, 2388, 1668}, Case{"unavailable", true, false, 2388, 1668},
        Case{"no screen", true, true, 0, 0}, Case{"no height", true, true, 1000, 0}}) {
    SCOPED_TRACE(c.what);
    screens->available = c.available;
    device = ScriptedClient("Test iPad");
    makeServer(c.factory);
    connect(iPadHello(c.width, c.height));
    const auto list = lastList();
    ASSERT_EQ(list.displays.size(), 1u);
    EXPECT_EQ(list.displays[0].id, 1u);
  }
}

TEST_F(HostDisplaysTest, OwnVirtualDisplaysAreLeftOutAndSizesAreClamped) {
  capturer->displayList = {
      {1, "Wide", 70000, 720}, {77, "iPad (Halvorn)", 2388, 1668}, {2, "Side", 1024, 768}};
  displays->ours[77] = true;
  connect(iPadHello(65535, 65535));
  const auto list = lastList();
  ASSERT_EQ(list.displays.size(), 4u);
  EXPECT_EQ(list.displays[0], (RemoteDisplay{1, "Wide", 65535, 720}));
  EXPECT_EQ(list.displays[1], (RemoteDisplay{2, "Side", 1024, 768}));
  EXPECT_EQ(list.displays[2].width, 65535);
}

TEST_F(HostDisplaysTest, AnUnreadableListStillOffersTheMainScreen) {
  capturer->displayList = {};
  connect();
  const auto list = lastList();
  ASSERT_EQ(list.displays.size(), 3u);
  EXPECT_EQ(list.displays[0], (RemoteDisplay{1, "Computer Screen", 1280, 720}));
  EXPECT_EQ(list.displays[1].id, mirroredID);
}

TEST_F(HostDisplaysTest, AnIPhoneNamesItsVirtualEntries) {
  device = ScriptedClient("Anna's iPhone 15");
  connect(iPadHello(1179, 2556));
  const auto list = lastList();
  ASSERT_EQ(list.displays.size(), 3u);
  EXPECT_EQ(list.displays[1].name, "Computer Resized for iPhone");
  EXPECT_EQ(list.displays[2].name, "Extra Display for iPhone");
}

// --- Switching ---

TEST_F(HostDisplaysTest, SelectingAPhysicalDisplayRestartsTheCaptureOnIt) {
  capturer->displayList = {{1, "Screen", 1280, 720}, {2, "Side", 1024, 768}};
  connect();
  received();
  deliver(StreamMessage{StreamMessage::SelectDisplay{2}});
  ASSERT_EQ(capturer->starts.size(), 2u);
  EXPECT_EQ(capturer->starts[1].display, 2u);
  EXPECT_EQ(lastList().current, 2u);
  // The display already shown changes nothing.
  deliver(StreamMessage{StreamMessage::SelectDisplay{2}});
  EXPECT_EQ(capturer->starts.size(), 2u);
}

TEST_F(HostDisplaysTest, AnUnpluggedSelectionFallsBackToTheMainDisplay) {
  capturer->displayList = {{1, "Screen", 1280, 720}, {2, "Side", 1024, 768}};
  connect();
  deliver(StreamMessage{StreamMessage::SelectDisplay{2}});
  capturer->displayList = {{1, "Screen", 1280, 720}};
  capturer->onStop(nullptr);
  pump();
  ASSERT_EQ(capturer->starts.size(), 3u);
  EXPECT_EQ(capturer->starts[2].display, std::nullopt);
  EXPECT_EQ(lastList().current, 1u);
}

TEST_F(HostDisplaysTest, TheMirroredEntryMakesAVirtualDisplayOfTheDeviceSize) {
  connect();
  capturer->displayList = {{500, "iPad (Halvorn)", 2388, 1668}};
  displays->ours[500] = true;
  received();
  deliver(StreamMessage{StreamMessage::SelectDisplay{mirroredID}});
  ASSERT_EQ(screens->requests.size(), 1u);
  EXPECT_EQ(screens->requests[0].name, "iPad (Halvorn)");
  EXPECT_EQ(screens->requests[0].width, 2388);
  EXPECT_EQ(screens->requests[0].height, 1668);
  EXPECT_TRUE(screens->requests[0].mirrored);
  EXPECT_EQ(screens->requests[0].refreshRate, 60);
  EXPECT_EQ(countLines("Display for the iPad created: 2388\u00d71668, mirrored"), 1);
  ASSERT_EQ(capturer->starts.size(), 2u);
  EXPECT_EQ(capturer->starts[1].display, 500u);
  EXPECT_EQ(capturer->clientScreens.back(), std::make_pair(2388, 1668));
  // The physical display the capture no longer lists comes first as the main screen.
  const auto list = lastList();
  ASSERT_EQ(list.displays.size(), 3u);
  EXPECT_EQ(list.displays[0], (RemoteDisplay{1, "Computer Screen", 1280, 720}));
  EXPECT_EQ(list.current, mirroredID);
  // Selecting the kind in use again changes nothing.
  deliver(StreamMessage{StreamMessage::SelectDisplay{mirroredID}});
  EXPECT_EQ(capturer->starts.size(), 2u);
}

TEST_F(HostDisplaysTest, TheCaptureWaitsForTheDisplayMadeOnARealMainThread) {
  makeServer(true, std::make_shared<testing::ThreadedMainThread>());
  connect();
  deliver(StreamMessage{StreamMessage::SelectDisplay{extendedID}});
  ASSERT_EQ(capturer->starts.size(), 2u);
  EXPECT_EQ(capturer->starts[1].display, 500u);
  deliver(StreamMessage{StreamMessage::Bye{}});
  EXPECT_EQ(screens->made[0]->restores, 1);
}

TEST_F(HostDisplaysTest, ANewHelloOfTheSameEvenSizeReusesTheDisplay) {
  connect();
  deliver(StreamMessage{StreamMessage::SelectDisplay{extendedID}});
  ASSERT_EQ(screens->made.size(), 1u);
  EXPECT_EQ(countLines("Display for the iPad created: 2388\u00d71668"), 1);
  deliver(StreamMessage{iPadHello(2389, 1669)});
  ASSERT_EQ(capturer->starts.size(), 3u);
  EXPECT_EQ(screens->made.size(), 1u);
  EXPECT_EQ(capturer->starts[2].display, 500u);
  // Another size makes another display and releases the first.
  deliver(StreamMessage{iPadHello(2000, 1500)});
  ASSERT_EQ(screens->made.size(), 2u);
  EXPECT_EQ(screens->made[0]->restores, 1);
  EXPECT_EQ(capturer->starts.back().display, 501u);
}

TEST_F(HostDisplaysTest, SwitchingKindsReleasesTheFirstAndStoppingReleasesTheLast) {
  connect();
  deliver(StreamMessage{StreamMessage::SelectDisplay{mirroredID}});
  deliver(StreamMessage{StreamMessage::SelectDisplay{extendedID}});
  ASSERT_EQ(screens->made.size(), 2u);
  EXPECT_EQ(screens->made[0]->restores, 1);
  EXPECT_FALSE(screens->made[1]->mirrored());
  deliver(StreamMessage{StreamMessage::Bye{}});
  EXPECT_EQ(screens->made[1]->restores, 1);
  // Nothing holds the released displays any more, so they are gone from the system.
  std::weak_ptr<testing::ScriptedScreen> last = screens->made[1];
  screens->made.clear();
  EXPECT_TRUE(last.expired());
}

TEST_F(HostDisplaysTest, ADisplayThatCannotBeMadeLeavesTheStreamOnTheMainDisplay) {
  screens->failMake = true;
  connect();
  received();
  deliver(StreamMessage{StreamMessage::SelectDisplay{extendedID}});
  EXPECT_EQ(countLines("Can\u2019t create the display for the iPad: using the main display"), 1);
  ASSERT_EQ(capturer->starts.size(), 2u);
  EXPECT_EQ(capturer->starts[1].display, std::nullopt);
  EXPECT_EQ(lastList().current, 1u);
}

TEST_F(HostDisplaysTest, ARestoreThatKeepsFailingIsTriedOnceASecondForFiveSeconds) {
  screens->failingRestores = 100;
  connect();
  deliver(StreamMessage{StreamMessage::SelectDisplay{mirroredID}});
  std::weak_ptr<testing::ScriptedScreen> first = screens->made[0];
  screens->made.clear();
  deliver(StreamMessage{StreamMessage::SelectDisplay{1}});
  ASSERT_FALSE(first.expired());  // kept as a leftover
  EXPECT_EQ(first.lock()->restores, 1);
  for (int second = 1; second <= 4; ++second) {
    advance(secondsToHostTime(1));
    ASSERT_FALSE(first.expired());
    EXPECT_EQ(first.lock()->restores, 1 + second);
  }
  // The fifth try fails too, and the handle is given up.
  advance(secondsToHostTime(1));
  EXPECT_TRUE(first.expired());
}

TEST_F(HostDisplaysTest, ALeftoverIsRestoredOnceMoreByTheNextNewDisplay) {
  screens->failingRestores = 1;
  connect();
  deliver(StreamMessage{StreamMessage::SelectDisplay{mirroredID}});
  screens->failingRestores = 0;
  deliver(StreamMessage{StreamMessage::SelectDisplay{1}});
  deliver(StreamMessage{StreamMessage::SelectDisplay{extendedID}});
  EXPECT_EQ(screens->made[0]->restores, 2);
  std::weak_ptr<testing::ScriptedScreen> first = screens->made[0];
  screens->made.erase(screens->made.begin());
  EXPECT_TRUE(first.expired());
}

TEST_F(HostDisplaysTest, StartRetiresWhatAnEarlierRunLeftBehind) { EXPECT_EQ(screens->retirements, 1); }

// --- Host information ---

TEST_F(HostDisplaysTest, HostInfoGoesToANewClientAndAgainOnAPrivacyChange) {
  displays->addresses = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {1, 2, 3}};
  displays->wakes = true;
  makeServer(true);
  connect();
  auto infos = receivedOf<HostInfo>();
  ASSERT_EQ(infos.size(), 1u);
  ASSERT_EQ(infos[0].macAddresses.size(), 1u);
  EXPECT_EQ(infos[0].macAddresses[0], (HostInfo::MacAddress{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_TRUE(infos[0].wakesForNetwork);
  EXPECT_FALSE(infos[0].privacy);
  EXPECT_FALSE(infos[0].pastes);
  deliver(StreamMessage{StreamMessage::Privacy{true}});
  infos = receivedOf<HostInfo>();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].privacy);
  deliver(StreamMessage{StreamMessage::Privacy{true}});
  EXPECT_TRUE(receivedOf<HostInfo>().empty());
}

}  // namespace
}  // namespace halvorn
