#pragma once
// Texts the panel builds from what devices send: names cleaned of characters that could forge
// or reorder what the user reads, and the statistics' figures.

#include <QString>

#include "HalvornHostKit/server/HostServer.h"

namespace halvorn::app {

// The name without control characters (C0, DEL, C1) and without the bidirectional embedding,
// override and isolate marks, so that a device cannot make its name read as another.
QString plainPeerName(const std::string& utf8);

// "60 per second" for 59.6.
QString framesText(double fps);
// "12.3 Mbit/s" for 12.345.
QString dataText(double megabitsPerSecond);
// "2732×2048, HEVC 4:4:4".
QString imageText(const HostServer::Statistics& statistics);

// The icon-theme name of a device's kind, from the name it gave.
QString deviceIconName(const QString& deviceName);

}  // namespace halvorn::app
