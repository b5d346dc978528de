// The program a user starts: the tray icon and its panel over the host server.

#include <signal.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QProcess>
#include <QScreen>
#include <QUrl>
#include <iostream>

#include "HalvornHostKit/desktop/ComputerName.h"
#include "HalvornHostKit/desktop/PrivacyCurtain.h"
#include "HalvornHostKit/desktop/SpeakerMute.h"
#include "HalvornStream/base/UserDirectories.h"
#include "HalvornStream/net/FolderRendezvousStore.h"
#include "controller/HostController.h"
#include "controller/LaunchAtLogin.h"
#include "shell/AppShell.h"
#include "shell/HostFactory.h"
#include "shell/SingleInstance.h"
#include "shell/UpdateController.h"

using namespace halvorn;
using namespace halvorn::app;

namespace {
// The settings key of the synced folder's path.
constexpr std::string_view rendezvousFolderKey = "rendezvousFolder";
}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  QApplication application(argc, argv);
  QApplication::setApplicationName("halvorn");
  QApplication::setApplicationDisplayName("Halvorn");
  QApplication::setApplicationVersion(HALVORN_VERSION);
  QApplication::setQuitOnLastWindowClosed(false);

  QCommandLineParser parser;
  parser.setApplicationDescription("Shares this computer's screen with a paired tablet or phone.");
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption portOption("port", "UDP port to listen on (default 5960).", "N", "5960");
  const QCommandLineOption windowOption("window", "Show the panel as a window, even with a tray.");
  const QCommandLineOption noAnnounceOption("no-announce", "Do not announce the host on the local network.");
  parser.addOptions({portOption, windowOption, noAnnounceOption});
  parser.process(application);
  bool portValid = false;
  const uint port = parser.value(portOption).toUInt(&portValid);
  if (!portValid || port > 65535) {
    std::cerr << "halvorn: --port takes a number from 0 to 65535\n";
    return 2;
  }

  SingleInstance instance(SingleInstance::defaultFolder());
  if (!instance.acquire()) {
    if (instance.signalRunning()) return 0;
    std::cerr << "halvorn: another instance holds the lock but does not answer\n";
    return 1;
  }

  const Settings settings;
  auto curtain = std::make_shared<PrivacyCurtain>(std::string(), dataDirectory() / "curtain-gamma");
  curtain->restoreAfterCrash();
  auto speakers = std::make_shared<SpeakerMute>(settings);

  HostController::Environment environment;
  environment.settings = settings;
  const bool announce = !parser.isSet(noAnnounceOption);
  environment.makeServer = [announce](std::shared_ptr<MainThreadExecutor> main) {
    return makeSystemHostServer(std::move(main), announce);
  };
  environment.port = static_cast<std::uint16_t>(port);
  environment.computerName = ComputerName::current();
  environment.clipboard = QApplication::clipboard();
  environment.permissions = [] { return DesktopPermissions::check(); };
  environment.setCurtain = [curtain](bool on) { curtain->setActive(on); };
  environment.muteSpeakers = [speakers](bool on) { speakers->set(on); };
  environment.restoreSpeakers = [speakers] { speakers->restoreIfNeeded(); };
  environment.autostartFile = LaunchAtLogin::defaultFile();
  environment.launchCommand = QCoreApplication::applicationFilePath().toStdString();
  const QStringList arguments = QCoreApplication::arguments().mid(1);
  environment.relaunch = [&instance, arguments](std::string& error) {
    // The new instance must find the lock free.
    instance.release();
    if (QProcess::startDetached(QCoreApplication::applicationFilePath(), arguments)) return true;
    error = "the program could not be started";
    instance.acquire();
    return false;
  };
  environment.quit = [] { QCoreApplication::quit(); };
  // The synced folder that paired devices away from home meet the computer through.
  environment.makeRendezvous =
      [settings](const std::shared_ptr<HostServer>& server) -> std::shared_ptr<RendezvousStore> {
    const auto folder = settings.string(rendezvousFolderKey);
    if (!folder || folder->empty()) return nullptr;
    auto store = std::make_shared<FolderRendezvousStore>(*folder);
    store->onKnock = [weak = std::weak_ptr<HostServer>(server)](const std::string& name) {
      if (auto host = weak.lock()) host->knocked(name);
    };
    return store;
  };
  environment.chooseFiles = [] {
    QFileDialog dialog(nullptr, QObject::tr("Send to Device"));
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setLabelText(QFileDialog::Accept, QObject::tr("Send to Device"));
    std::vector<std::filesystem::path> files;
    if (dialog.exec() == QDialog::Accepted) {
      for (const QString& file : dialog.selectedFiles()) files.emplace_back(file.toStdString());
    }
    return files;
  };

  HostController controller(std::move(environment));
  Updater::Options updateOptions;
  updateOptions.settings = settings;
  updateOptions.currentVersion = HALVORN_VERSION;
  UpdateController updates(std::move(updateOptions));
  MenuPanel::Actions actions;
  actions.canCheckForUpdates = [&updates] { return updates.canCheckForUpdates(); };
  actions.checkForUpdates = [&updates] { updates.checkForUpdates(); };
  actions.showProgramFolder = [] {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QCoreApplication::applicationDirPath()));
  };
  actions.quit = [] { QCoreApplication::quit(); };
  AppShell shell(controller, actions, !parser.isSet(windowOption));
  instance.onShowRequested = [&shell] { shell.showPanel(); };
  updates.onNote = [&shell](const std::optional<QString>& note) { shell.panel().setUpdateNote(note); };

  QObject::connect(&application, &QGuiApplication::screenAdded, [curtain] { curtain->coverScreens(); });
  QObject::connect(&application, &QGuiApplication::screenRemoved, [curtain] { curtain->coverScreens(); });
  QObject::connect(&application, &QCoreApplication::aboutToQuit, [&controller, curtain, speakers] {
    // The router's port mapping goes before the process does.
    if (controller.server()) controller.server()->closeRouterPort();
    curtain->setActive(false);
    speakers->restoreIfNeeded();
  });

  if (!shell.usesTray()) shell.showPanel();
  updates.start();
  return application.exec();
}
