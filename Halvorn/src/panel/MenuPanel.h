#pragma once
// The panel that opens from the tray icon (or as a window without a tray): the sharing state,
// the two switches, the streaming device with its figures and transfers, the paired devices
// with renaming in place, the permissions, start at login, and the footer. It shows the
// controller's fields and redraws when they change; every action is a call on the controller.

#include <QFrame>
#include <QPointer>
#include <functional>
#include <optional>

#include "HalvornStream/base/Bytes.h"

class QCheckBox;
class QLabel;
#include <QLineEdit>
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;
class QGridLayout;

namespace halvorn::app {

class HostController;

class MenuPanel final : public QFrame {
  Q_OBJECT
 public:
  static constexpr int panelWidth = 340;

  // What the footer's menu and buttons reach outside the controller.
  struct Actions {
    std::function<bool()> canCheckForUpdates;
    std::function<void()> checkForUpdates;
    std::function<void()> showAcknowledgements;
    std::function<void()> showProgramFolder;
    std::function<void()> quit;
  };

  MenuPanel(HostController& controller, Actions actions, QWidget* parent = nullptr);

  // The updater's last word ("Halvorn 0.2 is available", a refused feed), or none.
  void setUpdateNote(const std::optional<QString>& note);
  // Redraws from the controller's fields.
  void refresh();

  // For tests: the device being renamed and its field.
  const std::optional<Bytes>& renaming() const { return renaming_; }
  QLineEdit* renameField() const { return renameField_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void buildDevices();
  void buildTransfers();
  void startRenaming(const Bytes& key, const QString& name);
  void commitRename();
  void cancelRename();
  QWidget* permissionRow(const QString& title, const QString& detail, bool granted, const char* name,
                         std::function<void()> grant);

  HostController& controller_;
  Actions actions_;

  QLabel* stateSymbol_;
  QLabel* status_;
  QCheckBox* sharing_;
  QWidget* reachability_;
  QCheckBox* reachable_;
  QFrame* card_;
  QLabel* address_;
  QWidget* grid_;
  QLabel* gridAddress_;
  QLabel* frames_;
  QLabel* data_;
  QLabel* image_;
  QLabel* privacy_;
  QWidget* transfers_;
  QLabel* fileNote_;
  QPushButton* sendFiles_;
  QWidget* error_;
  QLabel* errorText_;
  QWidget* devices_;
  QWidget* permissions_;
  QCheckBox* openAtLogin_;
  QLabel* updateNote_;
  QToolButton* more_;

  std::optional<Bytes> renaming_;
  QString newName_;
  QPointer<QLineEdit> renameField_;
  // What the lists were last built from, so that a statistics update does not rebuild them.
  std::vector<std::pair<Bytes, std::string>> shownDevices_;
  std::optional<Bytes> shownRenaming_;
  bool devicesBuilt_ = false;
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> shownTransfers_;
  bool transfersBuilt_ = false;
  std::tuple<bool, bool, bool> shownPermissions_{false, false, false};
  bool permissionsBuilt_ = false;
};

}  // namespace halvorn::app
