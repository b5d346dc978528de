#pragma once
// The application's one model object. It lives on the Qt main thread, owns the host server,
// keeps the user's switches in the settings, decides at launch whether sharing starts and
// holds what the panel and the tray icon show. Every host-server callback is handed to the
// main thread before it touches a field; `changed` is emitted whenever a shown field changes.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HalvornHostKit/desktop/DesktopPermissions.h"
#include "HalvornHostKit/server/HostServer.h"
#include "HalvornStream/base/Settings.h"
#include "controller/HostLink.h"

class QClipboard;

namespace halvorn::app {

class ClipboardPoll;
class PairingPrompt;

class HostController final : public QObject {
  Q_OBJECT
 public:
  static constexpr std::uint16_t defaultPort = 5960;
  static constexpr std::string_view sharingEnabledKey = "sharingEnabled";
  static constexpr std::string_view reachableKey = "reachableFromInternet";
  static constexpr std::string_view restartedAtKey = "restartedAt";
  // A start this soon after a self-restart waits a moment for the old instance's port.
  static constexpr std::chrono::seconds recentRestart{10};
  static constexpr std::chrono::milliseconds restartPause{1000};
  static constexpr std::chrono::milliseconds clipboardPollInterval{500};
  static constexpr std::chrono::milliseconds permissionInterval{2000};
  static constexpr int longestDeviceName = 60;

  enum class State { off, listening, streaming };

  // What the controller is made with; the application passes the real ones, tests fakes.
  struct Environment {
    Settings settings;
    // Makes the host server with this executor as its main thread; throws when it cannot
    // (an unreadable host key).
    std::function<std::shared_ptr<HostServer>(std::shared_ptr<MainThreadExecutor>)> makeServer;
    std::uint16_t port = defaultPort;
    std::string computerName;
    QClipboard* clipboard = nullptr;
    std::function<DesktopPermissions()> permissions;
    // Privacy: the curtain and the speaker mute; either may be empty.
    std::function<void(bool)> setCurtain;
    std::function<void(bool)> muteSpeakers;
    std::function<void()> restoreSpeakers;
    // The autostart desktop file and the line that starts this program.
    std::filesystem::path autostartFile;
    std::string launchCommand;
    // Starts a new instance of the program; false when it could not be started.
    std::function<bool(std::string& error)> relaunch;
    std::function<void()> quit;
    // The store through which paired devices reach the computer from away (the synced folder),
    // made for the server; none without one.
    std::function<std::shared_ptr<RendezvousStore>(const std::shared_ptr<HostServer>&)> makeRendezvous;
    // Sending towards the device, once the host server offers it.
    std::shared_ptr<ClipboardSending> clipboardSender;
    std::shared_ptr<FileSending> fileSender;
    // Asks for the files to send; empty when the user cancels.
    std::function<std::vector<std::filesystem::path>()> chooseFiles;
    // The wall clock for "restartedAt".
    std::function<std::chrono::system_clock::time_point()> now;
  };

  explicit HostController(Environment environment, QObject* parent = nullptr);
  ~HostController() override;

  // Shown fields.
  bool isSharing() const { return isSharing_; }
  const std::optional<std::string>& clientAddress() const { return clientAddress_; }
  const std::optional<HostServer::Statistics>& statistics() const { return statistics_; }
  bool screenRecordingGranted() const { return screenRecordingGranted_; }
  bool accessibilityGranted() const { return accessibilityGranted_; }
  bool accessibilityRequested() const { return accessibilityRequested_; }
  bool launchesAtLogin() const { return launchesAtLogin_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  const std::vector<TrustedPeer>& pairedDevices() const { return pairedDevices_; }
  bool privacyOn() const { return privacyOn_; }
  const std::map<std::uint32_t, TransferProgress>& transfers() const { return transfers_; }
  const std::optional<std::string>& lastFileNote() const { return lastFileNote_; }
  bool reachableFromInternet() const { return reachableFromInternet_; }
  State state() const;
  QString statusText() const;
  bool canSendFiles() const { return static_cast<bool>(environment_.fileSender); }

  PairingPrompt& pairingPrompt() { return *pairingPrompt_; }
  // None when the host key could not be read.
  const std::shared_ptr<HostServer>& server() const { return server_; }
  std::uint16_t port() const { return environment_.port; }

  // User operations.
  void setSharing(bool on);
  void setReachableFromInternet(bool on);
  void restartApp();
  void setLaunchesAtLogin(bool on);
  void renameDevice(const Bytes& publicKey, const QString& name);
  void removeDevice(const Bytes& publicKey);
  void disconnectDevice();
  void sendFiles();
  void requestAccessibility();
  void refreshPermissions();
  void reloadPairedDevices();

  // The device's clipboard content, written so that the next poll does not send it back. The
  // host server's pasteboard writer calls it on the main thread.
  void writePasteboard(const std::string& text);
  void writePasteboardImage(const Bytes& png);
  void writeDeviceContent(const HostServer::PasteboardContent& content);
  void pollPasteboard();
  void takeClipboardChangeCount();

  // Transfer reports, on the main thread.
  void transferProgressed(const TransferProgress& progress);
  void transferFailed(const std::string& fileName, const std::string& reason,
                      std::optional<std::uint32_t> id);
  void fileReceived(const std::filesystem::path& file);

  // Reactions to the host server, already on the main thread (public for tests).
  void clientChanged(const std::optional<std::string>& address);
  void statisticsArrived(const HostServer::Statistics& statistics);
  void privacyChanged(bool on);

  int clipboardChangeCount() const { return pasteboardChangeCount_; }

 signals:
  void changed();

 private:
  void wireServer();
  void applyStartPolicy();
  void clearStatistics();
  // Gives the server the rendezvous store, or none; the server reads it at its next start.
  void attachRendezvous(bool on);
  template <typename T>
  void assign(T& field, const T& value);

  Environment environment_;
  std::shared_ptr<MainThreadExecutor> mainThread_;
  std::shared_ptr<HostServer> server_;
  std::unique_ptr<ClipboardPoll> clipboard_;
  std::unique_ptr<PairingPrompt> pairingPrompt_;
  QTimer clipboardTimer_;
  QTimer permissionTimer_;

  bool isSharing_ = false;
  std::optional<std::string> clientAddress_;
  std::optional<HostServer::Statistics> statistics_;
  bool screenRecordingGranted_ = false;
  bool accessibilityGranted_ = false;
  bool accessibilityRequested_ = false;
  bool launchesAtLogin_ = false;
  std::optional<std::string> lastError_;
  std::vector<TrustedPeer> pairedDevices_;
  bool privacyOn_ = false;
  std::map<std::uint32_t, TransferProgress> transfers_;
  std::optional<std::string> lastFileNote_;
  bool reachableFromInternet_ = true;
  int pasteboardChangeCount_ = 0;
};

}  // namespace halvorn::app
