#pragma once
// One running instance per user: an flock on a file in the runtime folder. The kernel drops the
// lock with its process, so a lock file left by a crash never blocks the next start. The
// instance that holds it listens on a local socket beside it; a second start asks it to show
// its panel and ends.

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

namespace halvorn::app {

class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  // `folder` is usually $XDG_RUNTIME_DIR.
  explicit SingleInstance(QString folder);
  ~SingleInstance() override;

  // True when this process now holds the lock (and listens for the next start).
  bool acquire();
  // Lets go of the lock, as a self-restart does before it starts the new instance.
  void release();
  // Asks the instance that holds the lock to show its panel; false when none answered.
  bool signalRunning() const;

  std::function<void()> onShowRequested;

  static QString defaultFolder();

 private:
  QString lockPath() const;
  QString socketPath() const;

  QString folder_;
  int fd_ = -1;
  QLocalServer server_;
};

}  // namespace halvorn::app
