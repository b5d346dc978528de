#include "controller/ClipboardPoll.h"

#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QMimeData>

namespace halvorn::app {

const QStringList& ClipboardPoll::concealedTypes() {
  static const QStringList types = {"org.nspasteboard.ConcealedType", "org.nspasteboard.TransientType",
                                    "com.agilebits.onepassword", "x-kde-passwordManagerHint"};
  return types;
}

ClipboardPoll::ClipboardPoll(QClipboard* clipboard, QObject* parent)
    : QObject(parent), clipboard_(clipboard) {
  connect(clipboard, &QClipboard::dataChanged, this, &ClipboardPoll::clipboardChanged);
}

void ClipboardPoll::clipboardChanged() {
  // The announcement of our own write may come after it returned.
  if (clipboard_ && lastWritten_ && clipboard_->ownsClipboard() && clipboard_->mimeData() == lastWritten_)
    return;
  lastWritten_ = nullptr;
  ++changeCount_;
}

void ClipboardPoll::write(QMimeData* data) {
  if (!clipboard_) {
    delete data;
    return;
  }
  lastWritten_ = data;
  clipboard_->setMimeData(data);  // the clipboard owns it from here
}

void ClipboardPoll::writeText(const std::string& text) {
  auto* data = new QMimeData;
  data->setText(QString::fromStdString(text));
  write(data);
}

void ClipboardPoll::writePng(const Bytes& png) {
  auto* data = new QMimeData;
  data->setData("image/png",
                QByteArray(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size())));
  write(data);
}

bool ClipboardPoll::isConcealed() const {
  if (!clipboard_) return false;
  const QMimeData* data = clipboard_->mimeData();
  if (!data) return false;
  for (const QString& format : data->formats()) {
    for (const QString& concealed : concealedTypes()) {
      if (format == concealed || format.endsWith("/" + concealed)) return true;
    }
  }
  return false;
}

std::optional<std::string> ClipboardPoll::text() const {
  if (!clipboard_) return std::nullopt;
  const QMimeData* data = clipboard_->mimeData();
  if (!data || !data->hasText()) return std::nullopt;
  const QString text = data->text();
  if (text.isEmpty()) return std::nullopt;
  return text.toStdString();
}

std::optional<Bytes> ClipboardPoll::imagePng() const {
  if (!clipboard_) return std::nullopt;
  const QMimeData* data = clipboard_->mimeData();
  if (!data) return std::nullopt;
  auto toBytes = [](const QByteArray& array) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(array.constData()),
                 reinterpret_cast<const std::uint8_t*>(array.constData()) + array.size());
  };
  if (data->hasFormat("image/png")) {
    const QByteArray png = data->data("image/png");
    if (png.isEmpty() || png.size() > largestPng) return std::nullopt;
    return toBytes(png);
  }
  for (const QString& format : data->formats()) {
    if (!format.startsWith("image/")) continue;
    const QByteArray encoded = data->data(format);
    if (encoded.isEmpty() || encoded.size() > largestOtherImage) continue;
    QImage image;
    if (!image.loadFromData(encoded)) continue;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return std::nullopt;
    return toBytes(png);
  }
  return std::nullopt;
}

}  // namespace halvorn::app
