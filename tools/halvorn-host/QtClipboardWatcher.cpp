#include "QtClipboardWatcher.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <algorithm>

namespace halvorn {

QtClipboardWatcher::QtClipboardWatcher(std::function<void(std::string)> sendText,
                                       std::function<void(Bytes)> sendImage)
    : sendText_(std::move(sendText)), sendImage_(std::move(sendImage)) {
  // The change counter: Qt tells of every new owner of CLIPBOARD, its own writes included.
  QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &context_,
                   [this] { ++changeCount_; });
  QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { poll(); });
  timer_.start(pollIntervalMs);
}

void QtClipboardWatcher::poll() {
  if (changeCount_ == seenCount_) return;
  // Handled from here on, whatever follows: a change made while no device streams stays unsent.
  seenCount_ = changeCount_;
  if (!streaming_) return;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  if (!data) return;
  const QStringList formats = data->formats();
  for (const char* marker : concealedTypes)
    if (formats.contains(QString::fromLatin1(marker))) return;
  if (data->hasText()) {
    const QByteArray text = data->text().toUtf8();
    if (!text.isEmpty()) {
      sendText_(std::string(text.constData(), static_cast<std::size_t>(text.size())));
      return;
    }
  }
  QByteArray png;
  if (formats.contains(QStringLiteral("image/png"))) {
    png = data->data(QStringLiteral("image/png"));
    if (png.size() > maxPngBytes) return;
  } else if (data->hasImage()) {
    const QImage image = qvariant_cast<QImage>(data->imageData());
    if (image.isNull() || image.sizeInBytes() > maxImageBytes) return;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return;
  }
  if (!png.isEmpty()) sendImage_(Bytes(png.begin(), png.end()));
}

}  // namespace halvorn
