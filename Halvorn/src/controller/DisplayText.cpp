#include "controller/DisplayText.h"

#include <QList>
#include <QObject>
#include <cmath>

namespace halvorn::app {

namespace {

bool isHiddenMark(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x061C:  // Arabic letter mark
    case 0x200E:  // left-to-right and right-to-left marks
    case 0x200F:
      return true;
    default:
      break;
  }
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QString plainPeerName(const std::string& utf8) {
  const QString name = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  QString clean;
  clean.reserve(name.size());
  for (const char32_t c : name.toUcs4()) {
    if (isHiddenMark(c)) continue;
    clean += QString::fromUcs4(&c, 1);
  }
  return clean;
}

QString framesText(double fps) { return QObject::tr("%1 per second").arg(std::lround(fps)); }

QString dataText(double megabitsPerSecond) { return QString::asprintf("%.1f Mbit/s", megabitsPerSecond); }

QString imageText(const HostServer::Statistics& statistics) {
  return QString("%1\u00D7%2, HEVC %3")
      .arg(statistics.width)
      .arg(statistics.height)
      .arg(statistics.chroma == Chroma::yuv444 ? "4:4:4" : "4:2:0");
}

QString deviceIconName(const QString& deviceName) {
  if (deviceName.contains("iPhone", Qt::CaseInsensitive)) return "phone";
  if (deviceName.contains("iPad", Qt::CaseInsensitive)) return "pda";
  return "multimedia-player";
}

}  // namespace halvorn::app
