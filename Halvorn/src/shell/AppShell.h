#pragma once
// The frame around what the user sees: the tray icon whose symbol follows the sharing state
// and opens the panel, or, without a tray host, the panel as an ordinary window; the
// acknowledgements window.

#include <QObject>
#include <QPointer>
#include <memory>

#include "panel/MenuPanel.h"

class QSystemTrayIcon;

namespace halvorn::app {

class AcknowledgementsWindow;
class HostController;

class AppShell final : public QObject {
  Q_OBJECT
 public:
  // `useTray` false forces the window even where a tray host runs.
  AppShell(HostController& controller, MenuPanel::Actions actions, bool useTray);
  ~AppShell() override;

  // Brings the panel up: below the tray icon as a drop-down, or as a window in front.
  void showPanel();
  void togglePanel();
  void showAcknowledgements();

  MenuPanel& panel() { return *panel_; }
  QSystemTrayIcon* tray() const { return tray_; }
  bool usesTray() const { return tray_ != nullptr; }

 private:
  void updateIcon();

  HostController& controller_;
  std::unique_ptr<MenuPanel> panel_;
  QSystemTrayIcon* tray_ = nullptr;
  QPointer<AcknowledgementsWindow> acknowledgements_;
};

}  // namespace halvorn::app
