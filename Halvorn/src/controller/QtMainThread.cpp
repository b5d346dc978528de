#include "controller/QtMainThread.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace halvorn::app {

QtMainThread::QtMainThread() : context_(new QObject) {
  if (QCoreApplication::instance()) context_->moveToThread(QCoreApplication::instance()->thread());
}

QtMainThread::~QtMainThread() { context_->deleteLater(); }

void QtMainThread::post(std::function<void()> task) {
  QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

}  // namespace halvorn::app
