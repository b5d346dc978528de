#pragma once
// The computer's clipboard as the controller sees it: a change counter of our own (X11 has
// none), the markers that keep secret or short-lived content at home, and the image as PNG.

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <optional>
#include <string>

#include "HalvornStream/base/Bytes.h"

class QClipboard;
class QMimeData;

namespace halvorn::app {

class ClipboardPoll final : public QObject {
  Q_OBJECT
 public:
  static constexpr qsizetype largestPng = 50'000'000;
  static constexpr qsizetype largestOtherImage = 200'000'000;
  // Types that password managers and other programs put beside secret or short-lived content.
  static const QStringList& concealedTypes();

  explicit ClipboardPoll(QClipboard* clipboard, QObject* parent = nullptr);

  // Counts every change of the clipboard's content except our own writes.
  int changeCount() const { return changeCount_; }

  // Puts the device's content on the clipboard; the counter does not move for it.
  void writeText(const std::string& text);
  void writePng(const Bytes& png);

  bool isConcealed() const;
  // The clipboard's text when it is not empty.
  std::optional<std::string> text() const;
  // PNG bytes of the clipboard's image: PNG data up to `largestPng` (larger gives none and
  // nothing else is tried), else another image type up to `largestOtherImage`, converted.
  std::optional<Bytes> imagePng() const;

 private:
  void write(QMimeData* data);
  void clipboardChanged();

  QPointer<QClipboard> clipboard_;
  QMimeData* lastWritten_ = nullptr;
  int changeCount_ = 0;
};

}  // namespace halvorn::app
