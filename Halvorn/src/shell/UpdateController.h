#pragma once
// The updater on the Qt main thread: a check runs on a thread of its own and reports back in a
// line for the panel; "check for updates" opens the page of a newer version. Automatic checks
// run at start when the setting allows and a feed address is set.

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "HalvornUpdater/Updater.h"

namespace halvorn::app {

class UpdateController final : public QObject {
  Q_OBJECT
 public:
  explicit UpdateController(Updater::Options options);
  ~UpdateController() override;

  bool canCheckForUpdates() const { return !busy_; }
  // A check on the user's request; a newer version's page is opened.
  void checkForUpdates();
  // The check at start, which only reports.
  void start();

  std::function<void(const std::optional<QString>& note)> onNote;

 private:
  void run(bool opensPage);
  void finished(const UpdateCheck& result, bool opensPage);

  std::shared_ptr<Updater> updater_;
  std::atomic<bool> busy_{false};
  std::thread worker_;
};

}  // namespace halvorn::app
