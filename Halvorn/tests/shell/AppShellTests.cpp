// labels: x11
// The tray icon in a real XEmbed tray host (trayer) opens the panel on a click; without a tray
// host the panel opens as an ordinary window. The icon follows the sharing state.

#include <gtest/gtest.h>

#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>

#include "HalvornStream/base/ManualQueue.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "panel/StateIcon.h"
#include "shell/AppShell.h"
#include "support/AppTesting.h"
#include "support/FakeTransport.h"

namespace halvorn {
namespace {

using app::HostController;
using namespace std::chrono_literals;

class ShellTest : public testing::AppTest {
 protected:
  void SetUp() override {
    const auto settingsFile = testPath("shell", ".json");
    std::filesystem::remove(settingsFile);
    auto environment = testing::bareEnvironment(settingsFile);
    environment.makeServer = testing::fakeHostServers(queue, std::make_shared<MemoryTrustStore>());
    controller = std::make_unique<HostController>(std::move(environment));
    queue->runUntilIdle();
  }

  void TearDown() override {
    if (trayHost.state() != QProcess::NotRunning) {
      trayHost.terminate();
      if (!trayHost.waitForFinished(3000)) trayHost.kill();
      trayHost.waitForFinished();
    }
  }

  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  std::unique_ptr<HostController> controller;
  QProcess trayHost;
};

TEST_F(ShellTest, WithoutATrayHostThePanelIsAWindow) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  app::AppShell shell(*controller, {}, /*useTray=*/true);
  EXPECT_FALSE(shell.usesTray());
  shell.showPanel();
  EXPECT_TRUE(testing::processEventsUntil([&] { return shell.panel().isVisible(); }));
  EXPECT_EQ(shell.panel().windowFlags() & Qt::WindowType_Mask, Qt::Window);
}

TEST_F(ShellTest, TrayIconInARealTrayOpensThePanelOnAClick) {
  if (QProcess::execute("sh", {"-c", "command -v trayer >/dev/null"}) != 0)
    GTEST_SKIP() << "trayer is missing";
  trayHost.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                            "--height", "32", "--SetDockType", "true"});
  ASSERT_TRUE(trayHost.waitForStarted());
  ASSERT_TRUE(testing::processEventsUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s));

  app::AppShell shell(*controller, {}, /*useTray=*/true);
  ASSERT_TRUE(shell.usesTray());
  // Embedded in the tray at the screen's right edge, not at the origin where it was made.
  ASSERT_TRUE(testing::processEventsUntil([&] { return shell.tray()->geometry().x() > 0; }, 10s));
  EXPECT_FALSE(shell.panel().isVisible());
  const QPoint centre = shell.tray()->geometry().center();
  const int clicked = QProcess::execute(
      "xdotool", {"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"});
  ASSERT_EQ(clicked, 0);
  EXPECT_TRUE(testing::processEventsUntil([&] { return shell.panel().isVisible(); }, 5s));
  testing::saveScreenshot(shell.panel(), "panel-from-tray");
  // Below the tray icon, inside the screen.
  EXPECT_GE(shell.panel().geometry().top(), shell.tray()->geometry().bottom());

  // The symbol follows the state.
  EXPECT_EQ(app::stateIconName(controller->state()), "network-idle");
  controller->clientChanged(std::string("10.0.0.9:4000"));
  EXPECT_EQ(app::stateIconName(controller->state()), "network-transmit-receive");
  controller->setSharing(false);
  EXPECT_EQ(app::stateIconName(controller->state()), "network-offline");
}

}  // namespace
}  // namespace halvorn
