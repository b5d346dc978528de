// labels: x11
// The panel and the pairing prompt as the user sees them, under the tests' own X server: the
// texts and the parts shown in each state, renaming in place, and screenshots kept as artefacts
// (idle, streaming with figures and a transfer, an error, the pairing prompt).

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "controller/DisplayText.h"
#include "panel/MenuPanel.h"
#include "panel/PairingPrompt.h"
#include "support/AppTesting.h"
#include "support/FakeTransport.h"

namespace halvorn {
namespace {

using app::HostController;
using app::MenuPanel;

class PanelTest : public testing::AppTest {
 protected:
  void SetUp() override {
    const auto settingsFile = testPath("panel", ".json");
    std::filesystem::remove(settingsFile);
    auto environment = testing::bareEnvironment(settingsFile);
    environment.permissions = [this] { return permissions; };
    environment.autostartFile = testPath("panel", ".desktop");
    environment.launchCommand = "/usr/bin/halvorn";
    environment.fileSender = std::make_shared<NoFiles>();
    environment.makeServer = testing::fakeHostServers(queue, trust, &portTaken);
    environment_ = std::move(environment);
  }

  void open() {
    controller = std::make_unique<HostController>(std::move(environment_));
    queue->runUntilIdle();
    panel = std::make_unique<MenuPanel>(*controller, MenuPanel::Actions{});
    panel->setWindowFlags(Qt::Window);
    panel->show();
    QCoreApplication::processEvents();
  }

  template <typename T = QWidget>
  T* child(const char* name) const {
    return panel->findChild<T*>(name);
  }
  QString text(const char* name) const {
    auto* label = child<QLabel>(name);
    return label ? label->text() : QString("<missing %1>").arg(name);
  }
  bool shows(const char* name) const {
    auto* widget = child(name);
    return widget && widget->isVisibleTo(panel.get());
  }
  // The panel's labels whose text is exactly `wanted`.
  int labelsReading(const QString& wanted) const {
    int count = 0;
    for (auto* label : panel->findChildren<QLabel*>())
      count += label->isVisibleTo(panel.get()) && label->text() == wanted;
    return count;
  }

  struct NoFiles final : app::FileSending {
    void sendFile(const std::filesystem::path&) override {}
  };

  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  std::shared_ptr<MemoryTrustStore> trust = std::make_shared<MemoryTrustStore>();
  DesktopPermissions permissions{true, true};
  bool portTaken = false;
  HostController::Environment environment_;
  std::unique_ptr<HostController> controller;
  std::unique_ptr<MenuPanel> panel;
};

TEST_F(PanelTest, IdleWithAPairedDevice) {
  trust->trust(Bytes(32, 1), "Anna\u2019s iPad");
  open();
  EXPECT_EQ(panel->width(), MenuPanel::panelWidth);
  EXPECT_EQ(text("statusText"), "Waiting for iPad or iPhone");
  EXPECT_TRUE(child<QCheckBox>("sharingSwitch")->isChecked());
  EXPECT_TRUE(child("reachableSwitch")->isEnabled());
  EXPECT_FALSE(shows("deviceCard"));
  EXPECT_FALSE(shows("errorText"));
  EXPECT_EQ(labelsReading("Anna\u2019s iPad"), 1);
  EXPECT_EQ(labelsReading(QString::fromStdString(DeviceIdentity::fingerprint(Bytes(32, 1)))), 1);
  // Both permissions granted: no buttons to grant anything.
  EXPECT_EQ(panel->findChildren<QPushButton*>("grantButton").size(), 0);
  testing::saveScreenshot(*panel, "panel-idle");
}

TEST_F(PanelTest, SharingOffGreysOutReachabilityAndShowsNoCard) {
  open();
  QTest::mouseClick(child("sharingSwitch"), Qt::LeftButton, {},
                    QPoint(8, child("sharingSwitch")->height() / 2));
  queue->runUntilIdle();
  QCoreApplication::processEvents();
  EXPECT_FALSE(controller->isSharing());
  EXPECT_EQ(text("statusText"), "Sharing Off");
  EXPECT_FALSE(child("reachableSwitch")->isEnabled());
  EXPECT_EQ(labelsReading("None. The first time an iPad or iPhone connects, a request with a code to compare "
                          "will appear here."),
            1);
}

TEST_F(PanelTest, StreamingShowsTheFiguresPrivacyAndATransfer) {
  open();
  controller->clientChanged(std::string("192.168.1.23:51234"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(shows("deviceCard"));
  EXPECT_TRUE(shows("deviceAddress"));
  EXPECT_FALSE(shows("statisticsGrid"));

  HostServer::Statistics statistics;
  statistics.fps = 59.6;
  statistics.sentMbps = 12.345;
  statistics.width = 2732;
  statistics.height = 2048;
  statistics.chroma = Chroma::yuv444;
  controller->statisticsArrived(statistics);
  controller->privacyChanged(true);
  controller->transferProgressed({7, "Holiday.mov", true, 300, 1000});
  controller->transferProgressed({2, "Report.pdf", false, 900, 1000});
  QCoreApplication::processEvents();
  EXPECT_EQ(text("statusText"), "Connected: 192.168.1.23:51234");
  EXPECT_FALSE(shows("deviceAddress"));
  EXPECT_EQ(text("statisticsAddress"), "192.168.1.23:51234");
  EXPECT_EQ(text("statisticsFrames"), "60 per second");
  EXPECT_EQ(text("statisticsData"), "12.3 Mbit/s");
  EXPECT_EQ(text("statisticsImage"), "2732\u00D72048, HEVC 4:4:4");
  EXPECT_TRUE(shows("privacyNote"));
  const auto bars = panel->findChildren<QProgressBar*>("transferProgress");
  ASSERT_EQ(bars.size(), 2);
  // Sorted by transfer id: the outgoing report first.
  EXPECT_EQ(bars[0]->value(), 900);
  EXPECT_EQ(bars[1]->value(), 300);
  testing::saveScreenshot(*panel, "panel-streaming");
}

TEST_F(PanelTest, ErrorLineIsShown) {
  portTaken = true;
  open();
  EXPECT_TRUE(shows("errorText"));
  EXPECT_EQ(text("errorText"), "Can\u2019t open port 0: Address already in use");
  EXPECT_EQ(text("statusText"), "Sharing Off");
  testing::saveScreenshot(*panel, "panel-error");
}

TEST_F(PanelTest, UpdateNoteIsShownUntilCleared) {
  open();
  EXPECT_FALSE(shows("updateNote"));
  panel->setUpdateNote(QString("Update check refused: the update feed\u2019s signature is not valid"));
  EXPECT_TRUE(shows("updateNote"));
  EXPECT_EQ(text("updateNote"), "Update check refused: the update feed\u2019s signature is not valid");
  panel->setUpdateNote(std::nullopt);
  EXPECT_FALSE(shows("updateNote"));
}

TEST_F(PanelTest, MissingInputPermissionShowsHelpAndTheRestartHintAfterAsking) {
  permissions = {true, false};
  open();
  EXPECT_EQ(panel->findChildren<QPushButton*>("grantButton").size(), 1);
  EXPECT_FALSE(child("restartButton"));
  QTest::mouseClick(panel->findChildren<QPushButton*>("grantButton")[0], Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_TRUE(controller->accessibilityRequested());
  EXPECT_TRUE(child("restartButton"));
}

TEST_F(PanelTest, DeviceNamesAreShownPlainWithoutControlOrBidiCharacters) {
  trust->trust(Bytes(32, 2), "<b>Evil</b>\u202Edapi\u0007\u200F");
  open();
  EXPECT_EQ(app::plainPeerName("<b>Evil</b>\u202Edapi\u0007\u200F"), "<b>Evil</b>dapi");
  EXPECT_EQ(labelsReading("<b>Evil</b>dapi"), 1);
  for (auto* label : panel->findChildren<QLabel*>("deviceName"))
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST_F(PanelTest, RenamingInPlaceCommitsOnReturnAndCancelsOnEscape) {
  const Bytes first(32, 3), second(32, 4);
  trust->trust(first, "Alpha");
  trust->trust(second, "Beta");
  open();
  auto pencils = panel->findChildren<QToolButton*>("renameButton");
  ASSERT_EQ(pencils.size(), 2);
  QTest::mouseClick(pencils[0], Qt::LeftButton);
  ASSERT_TRUE(panel->renameField());
  EXPECT_EQ(panel->renameField()->text(), "Alpha");
  // Starting on the second device moves the field; the first keeps its name.
  QTest::keyClicks(panel->renameField(), "X");
  pencils = panel->findChildren<QToolButton*>("renameButton");
  ASSERT_EQ(pencils.size(), 1);
  QTest::mouseClick(pencils[0], Qt::LeftButton);
  ASSERT_TRUE(panel->renameField());
  EXPECT_EQ(panel->renameField()->text(), "Beta");
  EXPECT_EQ(trust->peers()[0].name, "Alpha");
  QTest::keyClick(panel->renameField(), Qt::Key_Escape);
  EXPECT_FALSE(panel->renaming());
  EXPECT_EQ(trust->peers()[1].name, "Beta");

  QTest::mouseClick(panel->findChildren<QToolButton*>("renameButton")[1], Qt::LeftButton);
  panel->renameField()->selectAll();
  QTest::keyClicks(panel->renameField(), "Gamma");
  QTest::keyClick(panel->renameField(), Qt::Key_Return);
  EXPECT_FALSE(panel->renaming());
  EXPECT_EQ(trust->peers()[1].name, "Gamma");

  // Return on an empty field changes nothing and closes it.
  QTest::mouseClick(panel->findChildren<QToolButton*>("renameButton")[0], Qt::LeftButton);
  panel->renameField()->selectAll();
  QTest::keyClick(panel->renameField(), Qt::Key_Backspace);
  QTest::keyClick(panel->renameField(), Qt::Key_Return);
  EXPECT_FALSE(panel->renaming());
  EXPECT_EQ(trust->peers()[0].name, "Alpha");
}

TEST_F(PanelTest, OpenAtLoginWritesAndRemovesTheAutostartFile) {
  const auto file = environment_.autostartFile;
  std::filesystem::remove(file);
  open();
  auto* toggle = child<QCheckBox>("openAtLoginSwitch");
  EXPECT_FALSE(toggle->isChecked());
  toggle->click();
  QCoreApplication::processEvents();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(toggle->isChecked());
  const std::string validate = "desktop-file-validate '" + file.string() + "' 2>&1";
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    FILE* pipe = ::popen(validate.c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = pipe ? ::pclose(pipe) : -1;
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
  }
  toggle->click();
  QCoreApplication::processEvents();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(toggle->isChecked());
}

TEST_F(PanelTest, PairingPromptShowsTheNameAndTheCodeInLargeDigits) {
  app::PairingPrompt prompt;
  bool answered = false;
  prompt.show("Anna\u2019s iPad", "042917", [&](bool) { answered = true; });
  QCoreApplication::processEvents();
  auto* code = prompt.window()->findChild<QLabel*>("pairingCode");
  auto* message = prompt.window()->findChild<QLabel*>("pairingMessage");
  ASSERT_TRUE(code && message);
  EXPECT_EQ(code->text(), "042 917");
  EXPECT_EQ(message->text(), "Anna\u2019s iPad wants to connect to this computer");
  EXPECT_GT(code->fontInfo().pixelSize(), 2 * message->fontInfo().pixelSize());
  EXPECT_TRUE(prompt.allowButton()->isDefault());
  EXPECT_TRUE(prompt.window()->windowFlags() & Qt::WindowStaysOnTopHint);
  testing::saveScreenshot(*prompt.window(), "pairing-prompt");
  prompt.finish(false);
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace halvorn
