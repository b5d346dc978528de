// labels: x11
// The application's controller and panel over the real host server and services, with the
// command-line client as the device: pairing through a click on Allow, the fingerprint row and
// the streaming figures in the panel, and a click on Decline that refuses.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QClipboard>
#include <QLabel>
#include <QProcess>
#include <QTest>

#include "controller/HostController.h"
#include "panel/MenuPanel.h"
#include "panel/PairingPrompt.h"
#include "shell/HostFactory.h"
#include "support/AppTesting.h"

namespace halvorn {
namespace {

using app::HostController;
using namespace std::chrono_literals;

// A UDP port that was free a moment ago.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class EndToEnd : public testing::AppTest {
 protected:
  void SetUp() override {
    scratch = testPath("endtoend");
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    // The host key and the trusted devices of this test alone.
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    auto environment = testing::bareEnvironment(scratch / "settings.json");
    Settings(scratch / "settings.json").setBoolean(HostController::sharingEnabledKey, false);
    environment.port = freePort();
    environment.clipboard = QApplication::clipboard();
    environment.makeServer = [](std::shared_ptr<MainThreadExecutor> main) {
      return app::makeSystemHostServer(std::move(main), /*announce=*/false);
    };
    controller = std::make_unique<HostController>(std::move(environment));
    ASSERT_TRUE(controller->server()) << controller->lastError().value_or("");
    controller->setSharing(true);
    ASSERT_TRUE(controller->isSharing()) << controller->lastError().value_or("");
    panel = std::make_unique<app::MenuPanel>(*controller, app::MenuPanel::Actions{});
    panel->show();
  }

  void TearDown() override {
    if (client.state() != QProcess::NotRunning) {
      client.kill();
      client.waitForFinished();
    }
    panel.reset();
    controller->setSharing(false);
    controller.reset();
  }

  void startClient(const std::string& name, double seconds, const QStringList& more = {}) {
    client.setProcessChannelMode(QProcess::MergedChannels);
    output.clear();
    client.start(HALVORN_CLIENT_PROGRAM,
                 QStringList{QString("127.0.0.1:%1").arg(controller->port()), "--yes", "--state-dir",
                             QString::fromStdString((scratch / "device").string()), "--name",
                             QString::fromStdString(name), "--seconds", QString::number(seconds)} +
                     more);
    ASSERT_TRUE(client.waitForStarted());
  }

  std::string clientOutput() {
    output += client.readAll().toStdString();
    return output;
  }
  bool clientSaid(const std::string& line) { return clientOutput().find(line) != std::string::npos; }

  bool panelShows(const QString& text) const {
    for (auto* label : panel->findChildren<QLabel*>())
      if (label->isVisibleTo(panel.get()) && label->text() == text) return true;
    return false;
  }

  std::filesystem::path scratch;
  std::unique_ptr<HostController> controller;
  std::unique_ptr<app::MenuPanel> panel;
  QProcess client;
  std::string output;
};

TEST_F(EndToEnd, AllowPairsThenTheDeviceStreamsWithItsFiguresInThePanel) {
  startClient("Desk iPad", 6);
  ASSERT_TRUE(testing::processEventsUntil([&] { return controller->pairingPrompt().isShown(); }, 10s))
      << clientOutput();
  auto* message = controller->pairingPrompt().window()->findChild<QLabel*>("pairingMessage");
  EXPECT_EQ(message->text(), "Desk iPad wants to connect to this computer");
  QTest::mouseClick(controller->pairingPrompt().allowButton(), Qt::LeftButton);

  ASSERT_TRUE(testing::processEventsUntil([&] { return controller->pairedDevices().size() == 1; }, 10s))
      << clientOutput();
  const auto& device = controller->pairedDevices()[0];
  EXPECT_EQ(device.name, "Desk iPad");
  EXPECT_TRUE(testing::processEventsUntil(
      [&] { return panelShows(QString::fromStdString(DeviceIdentity::fingerprint(device.publicKey))); }, 2s));

  ASSERT_TRUE(testing::processEventsUntil([&] { return controller->statistics().has_value(); }, 15s))
      << clientOutput();
  EXPECT_TRUE(controller->clientAddress().has_value());
  EXPECT_TRUE(panel->findChild<QWidget*>("statisticsGrid")->isVisibleTo(panel.get()));
  EXPECT_TRUE(panelShows(QString::fromStdString(*controller->clientAddress())));
  testing::saveScreenshot(*panel, "endtoend-streaming");
  EXPECT_TRUE(testing::processEventsUntil([&] { return clientSaid("First frame"); }, 10s)) << clientOutput();
  EXPECT_TRUE(clientSaid("Paired")) << clientOutput();
  ASSERT_TRUE(client.waitForFinished(15000));

  // Paired now: the device's paste reaches the computer's clipboard through the application.
  startClient("Desk iPad", 4, QStringList{"--paste", "from the device"});
  EXPECT_TRUE(testing::processEventsUntil(
      [&] { return QApplication::clipboard()->text() == "from the device"; }, 10s))
      << clientOutput();
}

TEST_F(EndToEnd, DeclineRefusesTheDevice) {
  startClient("Stranger iPad", 20);
  ASSERT_TRUE(testing::processEventsUntil([&] { return controller->pairingPrompt().isShown(); }, 10s))
      << clientOutput();
  QTest::mouseClick(controller->pairingPrompt().declineButton(), Qt::LeftButton);
  EXPECT_TRUE(testing::processEventsUntil([&] { return clientSaid("Pairing failed"); }, 10s))
      << clientOutput();
  EXPECT_TRUE(controller->pairedDevices().empty());
  EXPECT_FALSE(controller->clientAddress());
}

}  // namespace
}  // namespace halvorn
