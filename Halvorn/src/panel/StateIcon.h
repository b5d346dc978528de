#pragma once
// The sharing state as a symbol, for the tray and the panel's header: two screens, struck out
// while sharing is off, outlined while waiting, filled while a device streams. The icon theme
// supplies it when it has the names; a drawn one stands in otherwise (bare X servers have no
// theme).

#include <QIcon>

#include "controller/HostController.h"

namespace halvorn::app {

QString stateIconName(HostController::State state);
QIcon stateIcon(HostController::State state);
// The theme's icon of that name, else the style's stand-in.
QIcon themeIcon(const QString& name, int standardPixmap);

}  // namespace halvorn::app
