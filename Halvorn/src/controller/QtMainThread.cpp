#include "controller/QtMainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace halvorn::app {

QtMainThread::QtMainThread() : context_(new QObject) {
  if (QCoreApplication::instance()) context_->moveToThread(QCoreApplication::instance()->thread());
}

QtMainThread::~QtMainThread() {
  // Tasks still queued for the context go with it.
  if (QThread::currentThread() == context_->thread()) {
    delete context_;
  } else {
    context_->deleteLater();
  }
}

void QtMainThread::post(std::function<void()> task) {
  QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

}  // namespace halvorn::app
