#include "support/AppTesting.h"

#include <stdlib.h>

#include <QDir>
#include <QWidget>
#include <stdexcept>
#include <thread>

#include "support/PrivateXServer.h"

namespace halvorn::testing {

namespace {

constexpr int screenWidth = 1280;
constexpr int screenHeight = 800;

struct TestDesktop {
  std::unique_ptr<PrivateXServer> server;
  std::unique_ptr<QApplication> application;
  std::filesystem::path home;
};

TestDesktop& desktop() {
  static TestDesktop shared;
  return shared;
}

}  // namespace

const std::filesystem::path& scratchHome() {
  TestDesktop& shared = desktop();
  if (shared.home.empty()) {
    char pattern[] = "/tmp/halvorn-app-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    shared.home = made ? made : "/tmp";
    for (const char* folder : {"config", "data", "runtime"})
      std::filesystem::create_directories(shared.home / folder);
    std::filesystem::permissions(shared.home / "runtime", std::filesystem::perms::owner_all);
    ::setenv("XDG_CONFIG_HOME", (shared.home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (shared.home / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (shared.home / "runtime").c_str(), 1);
  }
  return shared.home;
}

QApplication* testApplication() {
  TestDesktop& shared = desktop();
  if (shared.application) return shared.application.get();
  scratchHome();
  shared.server = PrivateXServer::start(screenWidth, screenHeight);
  if (!shared.server) return nullptr;
  ::setenv("DISPLAY", shared.server->display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  static int argc = 1;
  static char name[] = "halvorn-test";
  static char* argv[] = {name, nullptr};
  shared.application = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return shared.application.get();
}

void endTestApplication() { desktop().application.reset(); }

std::filesystem::path saveScreenshot(QWidget& widget, const QString& name) {
  const std::filesystem::path folder = HALVORN_ARTEFACT_DIR;
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / (name.toStdString() + ".png");
  widget.grab().save(QString::fromStdString(file.string()), "PNG");
  return file;
}

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

app::HostController::Environment bareEnvironment(const std::filesystem::path& settingsFile) {
  app::HostController::Environment environment;
  environment.settings = Settings(settingsFile);
  environment.port = 0;
  environment.computerName = "Test Computer";
  environment.permissions = [] { return DesktopPermissions{true, true}; };
  return environment;
}

std::function<std::shared_ptr<HostServer>(std::shared_ptr<MainThreadExecutor>)> fakeHostServers(
    std::shared_ptr<ManualQueue> queue, std::shared_ptr<PeerTrustStore> trust, const bool* portTaken,
    FakeTransport** made) {
  return [queue, trust, portTaken, made](std::shared_ptr<MainThreadExecutor> main) {
    HostServices services;
    services.queue = queue;
    services.mainThread = std::move(main);
    services.transport = [portTaken, made](std::uint16_t port,
                                           Queue& on) -> std::unique_ptr<DatagramTransport> {
      if (portTaken && *portTaken) throw std::runtime_error("Address already in use");
      auto transport = std::make_unique<FakeTransport>(port, on);
      if (made) *made = transport.get();
      return transport;
    };
    return HostServer::make(DeviceIdentity::generate(), trust, services);
  };
}

std::filesystem::path AppTest::testPath(const std::string& folder, const std::string& suffix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return scratchHome() / folder / (std::string(info->name()) + suffix);
}

}  // namespace halvorn::testing
