#include "panel/StateIcon.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

namespace halvorn::app {

namespace {

QPixmap drawn(HostController::State state, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor ink = state == HostController::State::off ? QColor(128, 128, 128) : QColor(40, 40, 40);
  QPen pen(ink, size / 14.0);
  painter.setPen(pen);
  const QRectF back(size * 0.30, size * 0.18, size * 0.60, size * 0.44);
  const QRectF front(size * 0.10, size * 0.38, size * 0.60, size * 0.44);
  if (state == HostController::State::streaming) {
    painter.setBrush(ink);
    painter.drawRoundedRect(back, size * 0.05, size * 0.05);
    painter.setBrush(QColor(90, 90, 90));
    painter.drawRoundedRect(front, size * 0.05, size * 0.05);
  } else {
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(back, size * 0.05, size * 0.05);
    painter.setBrush(QColor(255, 255, 255, 230));
    painter.drawRoundedRect(front, size * 0.05, size * 0.05);
  }
  if (state == HostController::State::off) {
    painter.setPen(QPen(ink, size / 10.0));
    painter.drawLine(QPointF(size * 0.1, size * 0.1), QPointF(size * 0.9, size * 0.9));
  }
  return pixmap;
}

}  // namespace

QString stateIconName(HostController::State state) {
  switch (state) {
    case HostController::State::off:
      return "network-offline";
    case HostController::State::listening:
      return "network-idle";
    case HostController::State::streaming:
      return "network-transmit-receive";
  }
  return {};
}

QIcon stateIcon(HostController::State state) {
  const QString name = stateIconName(state);
  if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(drawn(state, size));
  return icon;
}

QIcon themeIcon(const QString& name, int standardPixmap) {
  if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  return QApplication::style()->standardIcon(static_cast<QStyle::StandardPixmap>(standardPixmap));
}

}  // namespace halvorn::app
