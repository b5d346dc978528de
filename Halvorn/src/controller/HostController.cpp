#include "controller/HostController.h"

#include <QClipboard>
#include <cmath>
#include <variant>

#include "HalvornHostKit/desktop/ComputerName.h"
#include "controller/ClipboardPoll.h"
#include "controller/LaunchAtLogin.h"
#include "controller/QtMainThread.h"
#include "controller/ServerSending.h"
#include "controller/SystemLog.h"
#include "panel/PairingPrompt.h"

namespace halvorn::app {

namespace {

double secondsSinceEpoch(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// The first `limit` characters of the text, never cutting a surrogate pair.
QString firstCharacters(const QString& text, int limit) {
  QString out;
  int count = 0;
  for (qsizetype i = 0; i < text.size() && count < limit; ++i, ++count) {
    out += text[i];
    if (text[i].isHighSurrogate() && i + 1 < text.size()) out += text[++i];
  }
  return out;
}

}  // namespace

HostController::HostController(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), mainThread_(std::make_shared<QtMainThread>()) {
  if (!environment_.now) environment_.now = [] { return std::chrono::system_clock::now(); };
  try {
    if (environment_.makeServer) server_ = environment_.makeServer(mainThread_);
  } catch (const std::exception& error) {
    // The stored key stays as it is; a new one would orphan every device that trusts it.
    lastError_ = std::string("The host key cannot be read: ") + error.what();
  }
  if (server_) {
    // Unless the environment brings its own, copies and chosen files go to the server.
    auto sending = std::make_shared<ServerSending>(server_);
    if (!environment_.clipboardSender) environment_.clipboardSender = sending;
    if (!environment_.fileSender) environment_.fileSender = sending;
  }
  if (environment_.clipboard) {
    clipboard_ = std::make_unique<ClipboardPoll>(environment_.clipboard);
    pasteboardChangeCount_ = clipboard_->changeCount();
  }
  pairingPrompt_ = std::make_unique<PairingPrompt>();
  reachableFromInternet_ = environment_.settings.boolean(reachableKey).value_or(true);
  if (environment_.restoreSpeakers) environment_.restoreSpeakers();
  if (server_) {
    attachRendezvous(reachableFromInternet_);
    wireServer();
    reloadPairedDevices();
  }
  refreshPermissions();

  clipboardTimer_.setInterval(clipboardPollInterval);
  connect(&clipboardTimer_, &QTimer::timeout, this, &HostController::pollPasteboard);
  clipboardTimer_.start();
  permissionTimer_.setInterval(permissionInterval);
  connect(&permissionTimer_, &QTimer::timeout, this, &HostController::refreshPermissions);
  permissionTimer_.start();

  if (server_) applyStartPolicy();
}

HostController::~HostController() {
  if (server_) {
    // Callbacks still queued find no controller; the server's own queue lets go of them.
    server_->stop();
  }
}

template <typename T>
void HostController::assign(T& field, const T& value) {
  if (field == value) return;
  field = value;
  emit changed();
}

void HostController::wireServer() {
  HostServer& server = *server_;
  // One guard shared by every callback; it reads as null once the controller is gone.
  const auto self = std::make_shared<const QPointer<HostController>>(this);
  const std::shared_ptr<MainThreadExecutor> main = mainThread_;
  // Runs on the producer's thread and touches nothing of the controller.
  server.onLog = [](const std::string& line) { SystemLog::write(line); };
  server.onClientChanged = [self, main](const std::optional<std::string>& address) {
    main->post([self, address] {
      if (HostController* controller = self->data()) controller->clientChanged(address);
    });
  };
  server.onStatistics = [self, main](const HostServer::Statistics& statistics) {
    main->post([self, statistics] {
      if (HostController* controller = self->data()) controller->statisticsArrived(statistics);
    });
  };
  server.onPairingRequest = [self, main](const std::string& name, const std::string& code,
                                         HostServer::PairingReply reply) {
    main->post([self, name, code, reply] {
      HostController* controller = self->data();
      if (!controller) return;
      controller->pairingPrompt_->show(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
                                       QString::fromStdString(code),
                                       [reply](bool allowed) { reply(allowed); });
    });
  };
  server.onTrustChanged = [self, main] {
    main->post([self] {
      if (HostController* controller = self->data()) controller->reloadPairedDevices();
    });
  };
  server.onPairingCancelled = [self, main] {
    main->post([self] {
      if (HostController* controller = self->data()) controller->pairingPrompt_->finish(false);
    });
  };
  // Called on the main thread, and run there at once, so that the paste keystroke that follows
  // finds the content in place.
  server.pasteboardWriter = [self](const HostServer::PasteboardContent& content) {
    if (HostController* controller = self->data()) controller->writeDeviceContent(content);
  };
  // What the device put on the clipboard is not news to the poll.
  server.onClipboard = [self, main](const std::string&) {
    main->post([self] {
      if (HostController* controller = self->data()) controller->takeClipboardChangeCount();
    });
  };
  server.onClipboardImage = [self, main](const Bytes&) {
    main->post([self] {
      if (HostController* controller = self->data()) controller->takeClipboardChangeCount();
    });
  };
  const auto curtain = environment_.setCurtain;
  const auto mute = environment_.muteSpeakers;
  server.onPrivacyChanged = [self, main, curtain, mute](bool on) {
    main->post([self, curtain, mute, on] {
      if (HostController* controller = self->data()) {
        controller->privacyChanged(on);
      } else if (curtain) {
        curtain(on);
      }
      // Even without a controller the speakers follow, so that they never stay muted.
      if (mute) mute(on);
    });
  };
}

void HostController::applyStartPolicy() {
  if (environment_.settings.boolean(sharingEnabledKey) == false) return;
  if (const auto restartedAt = environment_.settings.real(restartedAtKey)) {
    const double age = secondsSinceEpoch(environment_.now()) - *restartedAt;
    if (age < static_cast<double>(recentRestart.count())) {
      environment_.settings.remove(restartedAtKey);
      QPointer<HostController> self(this);
      QTimer::singleShot(restartPause, this, [self] {
        if (self) self->setSharing(true);
      });
      return;
    }
  }
  setSharing(true);
}

void HostController::attachRendezvous(bool on) {
  if (!server_) return;
  server_->setRendezvous(on && environment_.makeRendezvous ? environment_.makeRendezvous(server_) : nullptr);
}

HostController::State HostController::state() const {
  if (!isSharing_) return State::off;
  return clientAddress_ ? State::streaming : State::listening;
}

QString HostController::statusText() const {
  if (!isSharing_) return tr("Sharing Off");
  if (clientAddress_) return tr("Connected: %1").arg(QString::fromStdString(*clientAddress_));
  return tr("Waiting for iPad or iPhone");
}

void HostController::setSharing(bool on) {
  environment_.settings.setBoolean(sharingEnabledKey, on);
  if (!server_) return;
  if (on) {
    const std::string name =
        environment_.computerName.empty() ? std::string(ComputerName::fallback) : environment_.computerName;
    try {
      server_->start(environment_.port, name);
      assign(isSharing_, true);
      assign(lastError_, std::optional<std::string>());
    } catch (const std::exception& error) {
      assign(isSharing_, false);
      assign(lastError_,
             std::optional<std::string>(
                 tr("Can\u2019t open port %1: %2").arg(environment_.port).arg(error.what()).toStdString()));
    }
    return;
  }
  server_->stop();
  assign(isSharing_, false);
  assign(clientAddress_, std::optional<std::string>());
  clearStatistics();
}

void HostController::clearStatistics() {
  if (!statistics_) return;
  statistics_.reset();
  emit changed();
}

void HostController::setReachableFromInternet(bool on) {
  environment_.settings.setBoolean(reachableKey, on);
  assign(reachableFromInternet_, on);
  attachRendezvous(on);
  // The server attaches its internet access only when it starts.
  if (isSharing_) {
    setSharing(false);
    setSharing(true);
  }
}

void HostController::restartApp() {
  if (server_) server_->stop();
  environment_.settings.setReal(restartedAtKey, secondsSinceEpoch(environment_.now()));
  std::string error = "no way to start the program";
  if (environment_.relaunch && environment_.relaunch(error)) {
    if (environment_.quit) environment_.quit();
    return;
  }
  environment_.settings.remove(restartedAtKey);
  assign(lastError_,
         std::optional<std::string>(
             tr("Couldn\u2019t restart Halvorn: %1").arg(QString::fromStdString(error)).toStdString()));
  setSharing(environment_.settings.boolean(sharingEnabledKey).value_or(true));
}

void HostController::setLaunchesAtLogin(bool on) {
  std::string error;
  if (environment_.autostartFile.empty()) {
    error = "no autostart folder";
  } else if (LaunchAtLogin::set(environment_.autostartFile, environment_.launchCommand, on, error)) {
    error.clear();
  }
  if (!error.empty()) {
    assign(
        lastError_,
        std::optional<std::string>(
            tr("Couldn\u2019t change Open at Login: %1").arg(QString::fromStdString(error)).toStdString()));
  }
  refreshPermissions();
}

void HostController::renameDevice(const Bytes& publicKey, const QString& name) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty() || !server_) return;
  server_->trustedClients()->rename(publicKey, firstCharacters(trimmed, longestDeviceName).toStdString());
  reloadPairedDevices();
}

void HostController::removeDevice(const Bytes& publicKey) {
  if (!server_) return;
  server_->removeTrustedClient(publicKey);
  server_->trustedClients()->remove(publicKey);
  reloadPairedDevices();
}

void HostController::disconnectDevice() {
  if (server_) server_->disconnectClient();
}

void HostController::sendFiles() {
  if (!environment_.fileSender || !environment_.chooseFiles) return;
  for (const auto& file : environment_.chooseFiles()) environment_.fileSender->sendFile(file);
}

void HostController::requestAccessibility() {
  assign(accessibilityRequested_, true);
  refreshPermissions();
}

void HostController::refreshPermissions() {
  if (environment_.permissions) {
    const DesktopPermissions permissions = environment_.permissions();
    assign(screenRecordingGranted_, permissions.screenReadable);
    assign(accessibilityGranted_, permissions.inputPostable);
  }
  assign(launchesAtLogin_,
         !environment_.autostartFile.empty() && LaunchAtLogin::isEnabled(environment_.autostartFile));
}

void HostController::reloadPairedDevices() {
  if (!server_) return;
  assign(pairedDevices_, server_->trustedClients()->peers());
}

void HostController::writePasteboard(const std::string& text) {
  if (!clipboard_) return;
  clipboard_->writeText(text);
  pasteboardChangeCount_ = clipboard_->changeCount();
}

void HostController::writePasteboardImage(const Bytes& png) {
  if (!clipboard_) return;
  clipboard_->writePng(png);
  pasteboardChangeCount_ = clipboard_->changeCount();
}

void HostController::writeDeviceContent(const HostServer::PasteboardContent& content) {
  if (const auto* text = std::get_if<HostServer::PasteboardContent::Text>(&content.value)) {
    writePasteboard(text->text);
  } else if (const auto* image = std::get_if<HostServer::PasteboardContent::Image>(&content.value)) {
    writePasteboardImage(image->png);
  }
}

void HostController::takeClipboardChangeCount() {
  if (clipboard_) pasteboardChangeCount_ = clipboard_->changeCount();
}

void HostController::pollPasteboard() {
  if (!clipboard_ || clipboard_->changeCount() == pasteboardChangeCount_) return;
  // From here on this change counts as handled, whatever follows.
  pasteboardChangeCount_ = clipboard_->changeCount();
  if (!clientAddress_ || !environment_.clipboardSender) return;
  if (clipboard_->isConcealed()) return;
  if (auto text = clipboard_->text()) {
    environment_.clipboardSender->sendClipboard(*text);
  } else if (auto png = clipboard_->imagePng()) {
    environment_.clipboardSender->sendClipboardImage(*png);
  }
}

void HostController::transferProgressed(const TransferProgress& progress) {
  auto transfers = transfers_;
  if (progress.bytes < progress.total) {
    transfers[progress.id] = progress;
  } else {
    transfers.erase(progress.id);
  }
  if (transfers != transfers_) {
    transfers_ = std::move(transfers);
    emit changed();
  }
}

void HostController::transferFailed(const std::string& fileName, const std::string& reason,
                                    std::optional<std::uint32_t> id) {
  assign(lastFileNote_, std::optional<std::string>(fileName + ": " + reason));
  if (id && transfers_.erase(*id) > 0) emit changed();
}

void HostController::fileReceived(const std::filesystem::path& file) {
  assign(lastFileNote_, std::optional<std::string>(tr("Received %1 in Downloads")
                                                       .arg(QString::fromStdString(file.filename().string()))
                                                       .toStdString()));
}

void HostController::clientChanged(const std::optional<std::string>& address) {
  assign(clientAddress_, address);
  if (!address) {
    clearStatistics();
    if (!transfers_.empty()) {
      transfers_.clear();
      emit changed();
    }
  }
}

void HostController::statisticsArrived(const HostServer::Statistics& statistics) {
  statistics_ = statistics;
  emit changed();
}

void HostController::privacyChanged(bool on) {
  assign(privacyOn_, on);
  if (environment_.setCurtain) environment_.setCurtain(on);
}

}  // namespace halvorn::app
