#include "shell/AppShell.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

#include "controller/HostController.h"
#include "panel/StateIcon.h"
#include "shell/Acknowledgements.h"

namespace halvorn::app {

AppShell::AppShell(HostController& controller, MenuPanel::Actions actions, bool useTray)
    : controller_(controller) {
  if (!actions.showAcknowledgements) actions.showAcknowledgements = [this] { showAcknowledgements(); };
  panel_ = std::make_unique<MenuPanel>(controller, std::move(actions));
  if (useTray && QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setToolTip("Halvorn");
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) togglePanel();
    });
    // A drop-down: it closes when the user clicks elsewhere.
    panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
  } else {
    panel_->setWindowFlags(Qt::Window);
  }
  connect(&controller_, &HostController::changed, this, &AppShell::updateIcon);
  updateIcon();
  if (tray_) tray_->show();
}

AppShell::~AppShell() {
  if (acknowledgements_) delete acknowledgements_.data();
}

void AppShell::updateIcon() {
  const QIcon icon = stateIcon(controller_.state());
  if (tray_) {
    tray_->setIcon(icon);
    tray_->setToolTip("Halvorn \u2013 " + controller_.statusText());
  }
  panel_->setWindowIcon(icon);
}

void AppShell::showPanel() {
  panel_->refresh();
  if (tray_) {
    const QRect anchor = tray_->geometry();
    QScreen* screen = anchor.isValid() ? QGuiApplication::screenAt(anchor.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QSize size = panel_->sizeHint();
    QPoint at = anchor.isValid() ? QPoint(anchor.center().x() - size.width() / 2, anchor.bottom() + 4)
                                 : QPoint(area.right() - size.width(), area.top());
    if (at.y() + size.height() > area.bottom()) at.setY(anchor.top() - size.height() - 4);
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
    panel_->move(at);
  }
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
}

void AppShell::togglePanel() {
  if (panel_->isVisible()) {
    panel_->hide();
  } else {
    showPanel();
  }
}

void AppShell::showAcknowledgements() {
  if (!acknowledgements_)
    acknowledgements_ = new AcknowledgementsWindow(acknowledgements(acknowledgementsFolder()));
  acknowledgements_->adjustSize();
  acknowledgements_->show();
  acknowledgements_->raise();
  acknowledgements_->activateWindow();
}

}  // namespace halvorn::app
