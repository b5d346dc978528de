#include "shell/UpdateController.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>

namespace halvorn::app {

UpdateController::UpdateController(Updater::Options options)
    : updater_(std::make_shared<Updater>(std::move(options))) {}

UpdateController::~UpdateController() {
  if (worker_.joinable()) worker_.join();
}

void UpdateController::start() {
  if (updater_->automaticallyChecksForUpdates() && updater_->feedUrl()) run(/*opensPage=*/false);
}

void UpdateController::checkForUpdates() { run(/*opensPage=*/true); }

void UpdateController::run(bool opensPage) {
  if (busy_.exchange(true)) return;
  const auto url = updater_->feedUrl();
  if (!url) {
    busy_ = false;
    if (onNote)
      onNote(
          tr("No update feed is set (the setting \u201c%1\u201d).").arg(QString(Updater::feedUrlKey.data())));
    return;
  }
  if (worker_.joinable()) worker_.join();
  QPointer<UpdateController> self(this);
  worker_ = std::thread([self, updater = updater_, address = *url, opensPage] {
    UpdateCheck result = updater->check(address);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, result, opensPage] {
          if (self) self->finished(result, opensPage);
        },
        Qt::QueuedConnection);
  });
}

void UpdateController::finished(const UpdateCheck& result, bool opensPage) {
  busy_ = false;
  std::optional<QString> note;
  switch (result.outcome) {
    case UpdateCheck::Outcome::available:
      note = tr("Halvorn %1 is available.").arg(QString::fromStdString(result.feed->version));
      if (opensPage) QDesktopServices::openUrl(QUrl(QString::fromStdString(result.feed->page)));
      break;
    case UpdateCheck::Outcome::upToDate:
      if (opensPage) note = tr("Halvorn is up to date.");
      break;
    case UpdateCheck::Outcome::refused:
      note = tr("Update check refused: %1").arg(QString::fromStdString(result.reason));
      break;
  }
  if (onNote) onNote(note);
}

}  // namespace halvorn::app
