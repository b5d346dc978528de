#include "QtDesktop.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMetaObject>
#include <QString>
#include <limits>

namespace halvorn {

void QtMainThread::post(std::function<void()> task) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

void writeClipboard(const HostServer::PasteboardContent& content) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (const auto* text = std::get_if<HostServer::PasteboardContent::Text>(&content.value)) {
    clipboard->setText(QString::fromStdString(text->text), QClipboard::Clipboard);
  } else if (const auto* image = std::get_if<HostServer::PasteboardContent::Image>(&content.value)) {
    QImage picture;
    // Bytes that are no PNG leave the clipboard as it was.
    if (image->png.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
        picture.loadFromData(image->png.data(), static_cast<int>(image->png.size()), "PNG"))
      clipboard->setImage(picture, QClipboard::Clipboard);
  }
}

}  // namespace halvorn
