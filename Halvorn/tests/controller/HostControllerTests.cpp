// labels: x11
// The host controller over a host server on a manual queue with a hand-driven transport: start
// policy, failures, devices, transfers, privacy, the clipboard poll and the pairing prompt.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/net/MemoryRendezvousStore.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "HalvornStream/security/SecureStore.h"
#include "controller/ClipboardPoll.h"
#include "controller/HostController.h"
#include "panel/PairingPrompt.h"
#include "support/AppTesting.h"
#include "support/FakeTransport.h"
#include "support/ScriptedClient.h"

namespace halvorn {
namespace {

using app::HostController;
using namespace std::chrono_literals;

class RecordingSender final : public app::ClipboardSending {
 public:
  void sendClipboard(const std::string& text) override { texts.push_back(text); }
  void sendClipboardImage(const Bytes& png) override { images.push_back(png); }
  std::vector<std::string> texts;
  std::vector<Bytes> images;
};

class ControllerTest : public testing::AppTest {
 protected:
  void SetUp() override {
    settingsFile = testPath("controller", ".json");
    std::filesystem::remove(settingsFile);
  }

  HostController::Environment environment() {
    auto environment = testing::bareEnvironment(settingsFile);
    environment.makeServer = testing::fakeHostServers(queue, trust, &portTaken, &transport);
    environment.now = [this] { return now; };
    return environment;
  }

  std::unique_ptr<HostController> make(HostController::Environment environment) {
    auto controller = std::make_unique<HostController>(std::move(environment));
    queue->runUntilIdle();
    return controller;
  }
  std::unique_ptr<HostController> make() { return make(environment()); }

  // Lets the host queue and the main thread run what each handed the other.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      queue->runUntilIdle();
      QCoreApplication::processEvents();
    }
  }

  // A device that asks to pair until the prompt shows.
  void askToPair(testing::ScriptedClient& device, std::uint16_t port) {
    auto flow = transport->receive("127.0.0.1", port, device.connect());
    queue->runUntilIdle();
    auto answers = flow->take();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(device.acceptHello(answers[0]));
    transport->receive("127.0.0.1", port, device.pairingNonce());
    settle();
  }

  Settings settings() const { return Settings(settingsFile); }

  std::filesystem::path settingsFile;
  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  std::shared_ptr<MemoryTrustStore> trust = std::make_shared<MemoryTrustStore>();
  testing::FakeTransport* transport = nullptr;
  bool portTaken = false;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

double epochSeconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

TEST_F(ControllerTest, StartPolicyFollowsTheStoredSwitchAndARecentRestart) {
  struct Case {
    const char* name;
    std::optional<bool> sharingEnabled;
    std::optional<double> restartedSecondsAgo;
    bool sharesAtOnce;
    bool restartedAtRemains;
  };
  const Case cases[] = {
      {"first launch", std::nullopt, std::nullopt, true, false},
      {"switched off", false, std::nullopt, false, false},
      {"restart 3 s ago", true, 3.0, false, false},
      {"restart 30 s ago", true, 30.0, true, true},
      {"restart in the future", true, -60.0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(settingsFile);
    if (c.sharingEnabled) settings().setBoolean(HostController::sharingEnabledKey, *c.sharingEnabled);
    if (c.restartedSecondsAgo)
      settings().setReal(HostController::restartedAtKey, epochSeconds(now) - *c.restartedSecondsAgo);
    auto controller = make();
    EXPECT_EQ(controller->isSharing(), c.sharesAtOnce);
    EXPECT_EQ(settings().contains(HostController::restartedAtKey), c.restartedAtRemains);
    EXPECT_TRUE(controller->reachableFromInternet());
    if (c.restartedSecondsAgo && !c.sharesAtOnce) {
      // The old instance gets its moment to let go of the port.
      EXPECT_TRUE(testing::processEventsUntil([&] { return controller->isSharing(); }, 3s));
    }
    if (!c.sharingEnabled.value_or(true)) {
      EXPECT_EQ(controller->statusText(), "Sharing Off");
    }
  }
}

TEST_F(ControllerTest, StartThatFailsShowsThePortAndALaterStartClearsIt) {
  portTaken = true;
  auto controller = make();
  EXPECT_FALSE(controller->isSharing());
  EXPECT_EQ(controller->statusText(), "Sharing Off");
  ASSERT_TRUE(controller->lastError());
  EXPECT_EQ(*controller->lastError(), "Can\u2019t open port 0: Address already in use");
  EXPECT_EQ(settings().boolean(HostController::sharingEnabledKey), true);
  portTaken = false;
  controller->setSharing(true);
  EXPECT_TRUE(controller->isSharing());
  EXPECT_FALSE(controller->lastError());
  EXPECT_EQ(controller->statusText(), "Waiting for iPad or iPhone");
}

TEST_F(ControllerTest, UnreadableHostKeyIsShownAndNeverReplaced) {
  const SecureStore store(testing::scratchHome() / "unreadable-store");
  std::filesystem::create_directories(store.directory());
  const auto keyFile = store.directory() / std::string(SecureStore::hostIdentityAccount);
  { std::ofstream(keyFile) << "not a key"; }
  auto environment = testing::bareEnvironment(settingsFile);
  environment.makeServer = [store](std::shared_ptr<MainThreadExecutor> main) {
    auto identity = SecureStore(store).identity(SecureStore::hostIdentityAccount);
    HostServices services;
    services.queue = std::make_shared<ManualQueue>();
    services.mainThread = std::move(main);
    services.transport = [](std::uint16_t port, Queue& on) -> std::unique_ptr<DatagramTransport> {
      return std::make_unique<testing::FakeTransport>(port, on);
    };
    if (!identity) throw std::runtime_error("The host identity cannot be read");
    return HostServer::make(identity, nullptr, services);
  };
  auto controller = make(std::move(environment));
  EXPECT_FALSE(controller->server());
  EXPECT_FALSE(controller->isSharing());
  ASSERT_TRUE(controller->lastError());
  EXPECT_NE(controller->lastError()->find("cannot be read"), std::string::npos);
  controller->setSharing(true);
  EXPECT_FALSE(controller->isSharing());
  std::ifstream kept(keyFile);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a key");
}

TEST_F(ControllerTest, ReachabilityRestartsSharingOnlyWhileOn) {
  int storesMade = 0;
  auto environment = this->environment();
  environment.makeRendezvous = [&](const std::shared_ptr<HostServer>&) -> std::shared_ptr<RendezvousStore> {
    ++storesMade;
    return std::make_shared<MemoryRendezvousStore>();
  };
  auto controller = make(std::move(environment));
  ASSERT_TRUE(controller->isSharing());
  // Attached before the first start.
  EXPECT_EQ(storesMade, 1);
  controller->setReachableFromInternet(false);
  EXPECT_EQ(storesMade, 1);
  EXPECT_FALSE(controller->reachableFromInternet());
  EXPECT_EQ(settings().boolean(HostController::reachableKey), false);
  EXPECT_TRUE(controller->isSharing());
  controller->setSharing(false);
  controller->setReachableFromInternet(true);
  EXPECT_EQ(storesMade, 2);
  EXPECT_FALSE(controller->isSharing());
  EXPECT_EQ(settings().boolean(HostController::sharingEnabledKey), false);
}

TEST_F(ControllerTest, RenameTrimsCutsAndIgnoresBlankNames) {
  const Bytes key(32, 7);
  trust->trust(key, "Old iPad");
  auto controller = make();
  ASSERT_EQ(controller->pairedDevices().size(), 1u);
  controller->renameDevice(key, "   \n ");
  EXPECT_EQ(controller->pairedDevices()[0].name, "Old iPad");
  controller->renameDevice(key, "  Kitchen iPad \n");
  EXPECT_EQ(controller->pairedDevices()[0].name, "Kitchen iPad");
  controller->renameDevice(key, QString(70, QChar(0x00E9)));
  EXPECT_EQ(QString::fromStdString(controller->pairedDevices()[0].name), QString(60, QChar(0x00E9)));
  controller->removeDevice(key);
  EXPECT_TRUE(controller->pairedDevices().empty());
}

TEST_F(ControllerTest, TransfersComeAndGoWithTheirProgressAndTheDevice) {
  auto controller = make();
  controller->clientChanged(std::string("10.0.0.2:50000"));
  controller->transferProgressed({3, "photo.png", true, 10, 100});
  controller->transferProgressed({1, "notes.txt", false, 5, 50});
  EXPECT_EQ(controller->transfers().size(), 2u);
  controller->transferProgressed({3, "photo.png", true, 100, 100});
  EXPECT_EQ(controller->transfers().count(3), 0u);
  controller->transferProgressed({3, "photo.png", true, 20, 100});
  EXPECT_EQ(controller->transfers().count(3), 1u);
  controller->transferFailed("notes.txt", "disk full", 1);
  EXPECT_EQ(controller->transfers().count(1), 0u);
  EXPECT_EQ(controller->lastFileNote(), "notes.txt: disk full");
  controller->transferFailed("other.txt", "refused", std::nullopt);
  EXPECT_EQ(controller->transfers().size(), 1u);
  controller->statisticsArrived({});
  controller->clientChanged(std::nullopt);
  EXPECT_TRUE(controller->transfers().empty());
  EXPECT_FALSE(controller->statistics());
  EXPECT_EQ(controller->lastFileNote(), "other.txt: refused");
}

TEST_F(ControllerTest, PrivacyRaisesTheCurtainAndMutesEvenWithoutAController) {
  std::vector<std::string> calls;
  auto environment = this->environment();
  environment.setCurtain = [&](bool on) { calls.push_back(on ? "curtain up" : "curtain down"); };
  environment.muteSpeakers = [&](bool on) { calls.push_back(on ? "mute" : "unmute"); };
  environment.restoreSpeakers = [&] { calls.push_back("restore"); };
  auto controller = make(std::move(environment));
  EXPECT_EQ(calls, std::vector<std::string>{"restore"});
  auto server = controller->server();
  server->onPrivacyChanged(true);
  settle();
  EXPECT_TRUE(controller->privacyOn());
  controller.reset();
  server->onPrivacyChanged(false);
  settle();
  EXPECT_EQ(calls, (std::vector<std::string>{"restore", "curtain up", "mute", "curtain down", "unmute"}));
}

class ClipboardTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    clipboard = QApplication::clipboard();
    clipboard->clear();
    QCoreApplication::processEvents();
    auto environment = this->environment();
    environment.clipboard = clipboard;
    environment.clipboardSender = sender;
    controller = make(std::move(environment));
  }
  void copy(QMimeData* data) {
    clipboard->setMimeData(data);
    QCoreApplication::processEvents();
    controller->pollPasteboard();
  }
  void copyText(const QString& text) {
    auto* data = new QMimeData;
    data->setText(text);
    copy(data);
  }
  static QByteArray png() {
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
  }

  QClipboard* clipboard = nullptr;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::unique_ptr<HostController> controller;
};

TEST_F(ClipboardTest, CopyWhileNoDeviceStreamsIsNeverSentACopyAfterwardsIs) {
  copyText("before");
  controller->clientChanged(std::string("10.0.0.2:50000"));
  controller->pollPasteboard();
  EXPECT_TRUE(sender->texts.empty());
  copyText("after");
  EXPECT_EQ(sender->texts, std::vector<std::string>{"after"});
  controller->pollPasteboard();
  EXPECT_EQ(sender->texts.size(), 1u);
}

TEST_F(ClipboardTest, DeviceContentIsWrittenAndNotSentBack) {
  controller->clientChanged(std::string("10.0.0.2:50000"));
  controller->writePasteboard("from the device");
  QCoreApplication::processEvents();
  controller->pollPasteboard();
  EXPECT_EQ(clipboard->text(), "from the device");
  EXPECT_TRUE(sender->texts.empty());
}

TEST_F(ClipboardTest, HostServersPasteboardWriterPutsDeviceContentThereWithoutAnEcho) {
  controller->clientChanged(std::string("10.0.0.2:50000"));
  controller->server()->pasteboardWriter(
      HostServer::PasteboardContent{HostServer::PasteboardContent::Text{"pasted"}});
  QCoreApplication::processEvents();
  controller->server()->onClipboard("pasted");
  settle();
  controller->pollPasteboard();
  EXPECT_EQ(clipboard->text(), "pasted");
  EXPECT_TRUE(sender->texts.empty());
}

TEST_F(ClipboardTest, ConcealedContentStaysHomeEvenAtTheNextPoll) {
  controller->clientChanged(std::string("10.0.0.2:50000"));
  for (const QString& marker : app::ClipboardPoll::concealedTypes()) {
    SCOPED_TRACE(marker.toStdString());
    auto* data = new QMimeData;
    data->setText("hunter2");
    data->setData(marker, "secret");
    copy(data);
    controller->pollPasteboard();
  }
  EXPECT_TRUE(sender->texts.empty());
}

TEST_F(ClipboardTest, TextWinsOverAnImageAndAnImageAloneIsSentAsPng) {
  controller->clientChanged(std::string("10.0.0.2:50000"));
  auto* both = new QMimeData;
  both->setText("caption");
  both->setData("image/png", png());
  copy(both);
  EXPECT_EQ(sender->texts, std::vector<std::string>{"caption"});
  EXPECT_TRUE(sender->images.empty());
  auto* image = new QMimeData;
  image->setData("image/png", png());
  copy(image);
  ASSERT_EQ(sender->images.size(), 1u);
  const QByteArray expected = png();
  EXPECT_EQ(Bytes(expected.begin(), expected.end()), sender->images[0]);
}

class PairingTest : public ControllerTest {};

TEST_F(PairingTest, AllowAnswersOnceAndALaterCloseSaysNothingMore) {
  app::PairingPrompt prompt;
  std::vector<bool> answers;
  prompt.show("Anna\u2019s iPad", "123456", [&](bool allowed) { answers.push_back(allowed); });
  ASSERT_TRUE(prompt.isShown());
  QWidget* window = prompt.window();
  EXPECT_TRUE(window->isVisible());
  QTest::mouseClick(prompt.allowButton(), Qt::LeftButton);
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_FALSE(prompt.isShown());
  prompt.finish(false);
  EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST_F(PairingTest, EscapeAndClosingDecline) {
  app::PairingPrompt prompt;
  std::vector<bool> answers;
  prompt.show("iPad", "111111", [&](bool allowed) { answers.push_back(allowed); });
  QTest::keyClick(prompt.window(), Qt::Key_Escape);
  prompt.show("iPad", "222222", [&](bool allowed) { answers.push_back(allowed); });
  prompt.window()->close();
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
}

TEST_F(PairingTest, SecondRequestRefusesTheFirstAndTakesTheWindow) {
  app::PairingPrompt prompt;
  std::vector<std::string> answers;
  prompt.show("First", "111111",
              [&](bool allowed) { answers.push_back(std::string("first ") + (allowed ? "y" : "n")); });
  prompt.show("Second", "222222",
              [&](bool allowed) { answers.push_back(std::string("second ") + (allowed ? "y" : "n")); });
  EXPECT_EQ(answers, std::vector<std::string>{"first n"});
  QTest::mouseClick(prompt.allowButton(), Qt::LeftButton);
  EXPECT_EQ(answers, (std::vector<std::string>{"first n", "second y"}));
  prompt.finish(true);
  EXPECT_EQ(answers.size(), 2u);
}

TEST_F(PairingTest, RequestThatTimesOutClosesThePromptAndRefuses) {
  auto controller = make();
  testing::ScriptedClient device("Timed iPad");
  askToPair(device, 40000);
  ASSERT_TRUE(controller->pairingPrompt().isShown());
  // The device falls silent; the host drops the request at its deadline.
  queue->advance(secondsToHostTime(95));
  settle();
  EXPECT_FALSE(controller->pairingPrompt().isShown());
  EXPECT_FALSE(trust->isTrusted(device.publicKeyView()));
}

TEST_F(PairingTest, AllowThroughThePromptReachesTheHostServer) {
  auto controller = make();
  testing::ScriptedClient device("Clicked iPad");
  askToPair(device, 40001);
  ASSERT_TRUE(controller->pairingPrompt().isShown());
  auto flow = transport->latest("127.0.0.1", 40001);
  flow->take();
  QTest::mouseClick(controller->pairingPrompt().allowButton(), Qt::LeftButton);
  settle();
  bool approved = false;
  for (const auto& datagram : flow->take()) {
    auto message = device.open(datagram);
    if (!message) continue;
    if (auto* result = std::get_if<StreamMessage::PairingResult>(&message->value))
      approved = result->approved;
  }
  EXPECT_TRUE(approved);
}

}  // namespace
}  // namespace halvorn
