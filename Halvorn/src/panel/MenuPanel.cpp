#include "panel/MenuPanel.h"

#include <QAction>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "HalvornStream/security/DeviceIdentity.h"
#include "controller/DisplayText.h"
#include "controller/HostController.h"
#include "panel/StateIcon.h"

namespace halvorn::app {

namespace {

constexpr int outerSpacing = 14;
constexpr int outerInset = 16;
constexpr int renameFieldWidth = 180;
constexpr int smallIcon = 16;

QLabel* plainLabel(const QString& text = {}, const char* name = nullptr) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  if (name) label->setObjectName(name);
  return label;
}

QLabel* caption(const QString& text = {}, const char* name = nullptr) {
  auto* label = plainLabel(text, name);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
  label->setPalette(palette);
  return label;
}

QLabel* heading(const QString& text) {
  auto* label = plainLabel(text);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

QLabel* symbol(const QString& name, int standard, int size = smallIcon) {
  auto* label = new QLabel;
  label->setPixmap(themeIcon(name, standard).pixmap(size, size));
  label->setFixedWidth(size + 4);
  return label;
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// Catches Return and Escape in the rename field.
class RenameKeys final : public QObject {
 public:
  RenameKeys(QObject* parent, std::function<void()> commit, std::function<void()> cancel)
      : QObject(parent), commit_(std::move(commit)), cancel_(std::move(cancel)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      commit_();
      return true;
    }
    if (key == Qt::Key_Escape) {
      cancel_();
      return true;
    }
    return false;
  }

 private:
  std::function<void()> commit_;
  std::function<void()> cancel_;
};

void clearLayout(QWidget* container) {
  // Out of the panel at once, so that nothing finds the old rows; deleted once the event that
  // rebuilt them (perhaps a click on one of them) is over.
  for (QWidget* child : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    child->hide();
    child->setParent(nullptr);
    child->deleteLater();
  }
}

}  // namespace

MenuPanel::MenuPanel(HostController& controller, Actions actions, QWidget* parent)
    : QFrame(parent), controller_(controller), actions_(std::move(actions)) {
  setObjectName("menuPanel");
  setWindowTitle("Halvorn");
  auto* outer = new QVBoxLayout(this);
  outer->setSpacing(outerSpacing);
  outer->setContentsMargins(outerInset, outerInset, outerInset, outerInset);
  // The panel is as tall as its content and exactly as wide as this strut makes it.
  outer->setSizeConstraint(QLayout::SetFixedSize);
  auto* strut = new QWidget;
  strut->setFixedSize(panelWidth - 2 * outerInset, 0);
  outer->addWidget(strut);

  // 1. Header.
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  stateSymbol_ = new QLabel;
  stateSymbol_->setObjectName("stateSymbol");
  stateSymbol_->setFixedWidth(32);
  header->addWidget(stateSymbol_);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(heading("Halvorn"));
  status_ = caption({}, "statusText");
  titles->addWidget(status_);
  header->addLayout(titles, 1);
  outer->addLayout(header);

  // 2. Sharing.
  sharing_ = new QCheckBox(tr("Allow Connections from iPad and iPhone"));
  sharing_->setObjectName("sharingSwitch");
  connect(sharing_, &QCheckBox::clicked, this, [this](bool on) { controller_.setSharing(on); });
  outer->addWidget(sharing_);

  // 3. Reachability.
  reachability_ = new QWidget;
  auto* reach = new QVBoxLayout(reachability_);
  reach->setContentsMargins(0, 0, 0, 0);
  reach->setSpacing(4);
  reachable_ = new QCheckBox(tr("Reachable from Anywhere"));
  reachable_->setObjectName("reachableSwitch");
  connect(reachable_, &QCheckBox::clicked, this,
          [this](bool on) { controller_.setReachableFromInternet(on); });
  reach->addWidget(reachable_);
  auto* reachCaption =
      caption(tr("Paired devices connect away from home too, directly and encrypted. A folder "
                 "you keep in sync with your device is the meeting point; no Halvorn server "
                 "is involved."));
  reachCaption->setWordWrap(true);
  reach->addWidget(reachCaption);
  outer->addWidget(reachability_);

  // 4. Device card.
  card_ = new QFrame;
  card_->setObjectName("deviceCard");
  card_->setStyleSheet("#deviceCard { background: rgba(128, 128, 128, 40); border-radius: 10px; }");
  auto* card = new QVBoxLayout(card_);
  card->setContentsMargins(10, 10, 10, 10);
  card->setSpacing(6);
  auto* cardTitle = new QHBoxLayout;
  cardTitle->addWidget(symbol("pda", QStyle::SP_ComputerIcon));
  cardTitle->addWidget(heading(tr("Device Connected")), 1);
  card->addLayout(cardTitle);
  address_ = caption({}, "deviceAddress");
  card->addWidget(address_);
  grid_ = new QWidget;
  grid_->setObjectName("statisticsGrid");
  auto* grid = new QGridLayout(grid_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(4);
  const QString labels[] = {tr("Address"), tr("Frames"), tr("Data"), tr("Image")};
  QLabel** values[] = {&gridAddress_, &frames_, &data_, &image_};
  const char* names[] = {"statisticsAddress", "statisticsFrames", "statisticsData", "statisticsImage"};
  for (int row = 0; row < 4; ++row) {
    grid->addWidget(caption(labels[row]), row, 0);
    *values[row] = plainLabel({}, names[row]);
    QFont fixed = (*values[row])->font();
    fixed.setPointSizeF(fixed.pointSizeF() * 0.85);
    (*values[row])->setFont(fixed);
    grid->addWidget(*values[row], row, 1);
  }
  grid->setColumnStretch(1, 1);
  card->addWidget(grid_);
  privacy_ = caption(tr("Computer Screen Hidden (Privacy)"), "privacyNote");
  card->addWidget(privacy_);
  transfers_ = new QWidget;
  transfers_->setObjectName("transfers");
  auto* transferLayout = new QVBoxLayout(transfers_);
  transferLayout->setContentsMargins(0, 0, 0, 0);
  transferLayout->setSpacing(6);
  card->addWidget(transfers_);
  fileNote_ = caption({}, "fileNote");
  fileNote_->setWordWrap(true);
  card->addWidget(fileNote_);
  auto* cardButtons = new QHBoxLayout;
  sendFiles_ =
      new QPushButton(themeIcon("document-send", QStyle::SP_ArrowUp), tr("Send Files to Device\u2026"));
  sendFiles_->setObjectName("sendFilesButton");
  connect(sendFiles_, &QPushButton::clicked, this, [this] { controller_.sendFiles(); });
  cardButtons->addWidget(sendFiles_);
  cardButtons->addStretch(1);
  auto* disconnect = new QPushButton(tr("Disconnect Device"));
  disconnect->setObjectName("disconnectButton");
  disconnect->setStyleSheet("color: #c0392b;");
  connect(disconnect, &QPushButton::clicked, this, [this] { controller_.disconnectDevice(); });
  cardButtons->addWidget(disconnect);
  card->addLayout(cardButtons);
  outer->addWidget(card_);

  // 5. Error.
  error_ = new QWidget;
  auto* errorRow = new QHBoxLayout(error_);
  errorRow->setContentsMargins(0, 0, 0, 0);
  errorRow->addWidget(symbol("dialog-error", QStyle::SP_MessageBoxCritical), 0, Qt::AlignTop);
  errorText_ = plainLabel({}, "errorText");
  errorText_->setWordWrap(true);
  errorText_->setStyleSheet("color: #d35400;");
  errorRow->addWidget(errorText_, 1);
  outer->addWidget(error_);

  outer->addWidget(divider());

  // 7. Paired devices.
  auto* pairedTitle = heading(tr("Paired Devices"));
  outer->addWidget(pairedTitle);
  devices_ = new QWidget;
  devices_->setObjectName("pairedDevices");
  auto* deviceLayout = new QVBoxLayout(devices_);
  deviceLayout->setContentsMargins(0, 0, 0, 0);
  deviceLayout->setSpacing(6);
  outer->addWidget(devices_);

  outer->addWidget(divider());

  // 9. Permissions.
  outer->addWidget(heading(tr("Permissions")));
  permissions_ = new QWidget;
  auto* permissionLayout = new QVBoxLayout(permissions_);
  permissionLayout->setContentsMargins(0, 0, 0, 0);
  permissionLayout->setSpacing(8);
  outer->addWidget(permissions_);

  outer->addWidget(divider());

  // 11. Start at login.
  openAtLogin_ = new QCheckBox(tr("Open at Login"));
  openAtLogin_->setObjectName("openAtLoginSwitch");
  connect(openAtLogin_, &QCheckBox::clicked, this, [this](bool on) { controller_.setLaunchesAtLogin(on); });
  outer->addWidget(openAtLogin_);

  updateNote_ = caption({}, "updateNote");
  updateNote_->setWordWrap(true);
  updateNote_->hide();
  outer->addWidget(updateNote_);

  // 12. Footer.
  auto* footer = new QHBoxLayout;
  footer->addWidget(caption(tr("Halvorn %1").arg(HALVORN_VERSION), "versionText"));
  footer->addStretch(1);
  more_ = new QToolButton;
  more_->setObjectName("moreButton");
  more_->setIcon(themeIcon("open-menu", QStyle::SP_TitleBarMenuButton));
  more_->setToolTip(tr("More"));
  more_->setAccessibleName(tr("More"));
  more_->setAutoRaise(true);
  more_->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(more_);
  auto* check = menu->addAction(tr("Check for Updates\u2026"));
  check->setObjectName("checkForUpdatesAction");
  connect(check, &QAction::triggered, this, [this] {
    if (actions_.checkForUpdates) actions_.checkForUpdates();
  });
  auto* acknowledgements = menu->addAction(tr("Acknowledgements\u2026"));
  acknowledgements->setObjectName("acknowledgementsAction");
  connect(acknowledgements, &QAction::triggered, this, [this] {
    if (actions_.showAcknowledgements) actions_.showAcknowledgements();
  });
  connect(menu, &QMenu::aboutToShow, this, [this, check] {
    check->setEnabled(!actions_.canCheckForUpdates || actions_.canCheckForUpdates());
  });
  more_->setMenu(menu);
  footer->addWidget(more_);
  auto* quit = new QPushButton(tr("Quit Halvorn"));
  quit->setObjectName("quitButton");
  connect(quit, &QPushButton::clicked, this, [this] {
    if (actions_.quit) actions_.quit();
  });
  footer->addWidget(quit);
  outer->addLayout(footer);

  connect(&controller_, &HostController::changed, this, &MenuPanel::refresh);
  refresh();
}

void MenuPanel::showEvent(QShowEvent* event) {
  controller_.refreshPermissions();
  controller_.reloadPairedDevices();
  QFrame::showEvent(event);
}

void MenuPanel::setUpdateNote(const std::optional<QString>& note) {
  updateNote_->setText(note.value_or(QString()));
  updateNote_->setVisible(note.has_value());
}

void MenuPanel::refresh() {
  const auto state = controller_.state();
  stateSymbol_->setPixmap(stateIcon(state).pixmap(32, 32));
  stateSymbol_->setEnabled(state == HostController::State::streaming);
  status_->setText(controller_.statusText());
  sharing_->setChecked(controller_.isSharing());
  sharing_->setEnabled(controller_.server() != nullptr);
  reachable_->setChecked(controller_.reachableFromInternet());
  reachability_->setEnabled(controller_.isSharing());

  const auto& address = controller_.clientAddress();
  card_->setVisible(address.has_value());
  if (address) {
    const QString addressText = QString::fromStdString(*address);
    const auto& statistics = controller_.statistics();
    address_->setVisible(!statistics);
    grid_->setVisible(statistics.has_value());
    address_->setText(addressText);
    gridAddress_->setText(addressText);
    if (statistics) {
      frames_->setText(framesText(statistics->fps));
      data_->setText(dataText(statistics->sentMbps));
      image_->setText(imageText(*statistics));
    }
    privacy_->setVisible(controller_.privacyOn());
    const auto& note = controller_.lastFileNote();
    fileNote_->setVisible(note.has_value());
    fileNote_->setText(note ? QString::fromStdString(*note) : QString());
    sendFiles_->setEnabled(controller_.canSendFiles());
    buildTransfers();
  }

  const auto& error = controller_.lastError();
  error_->setVisible(error.has_value());
  errorText_->setText(error ? QString::fromStdString(*error) : QString());

  buildDevices();

  const std::tuple<bool, bool, bool> permissions{controller_.screenRecordingGranted(),
                                                 controller_.accessibilityGranted(),
                                                 controller_.accessibilityRequested()};
  if (!permissionsBuilt_ || permissions != shownPermissions_) {
    permissionsBuilt_ = true;
    shownPermissions_ = permissions;
    clearLayout(permissions_);
    auto* layout = permissions_->layout();
    layout->addWidget(permissionRow(tr("Screen Recording"), tr("To show the screen on your device"),
                                    std::get<0>(permissions), "screenPermission",
                                    [this] { controller_.refreshPermissions(); }));
    layout->addWidget(permissionRow(tr("Input Control"), tr("For mouse and keyboard from your device"),
                                    std::get<1>(permissions), "inputPermission",
                                    [this] { controller_.requestAccessibility(); }));
    if (!std::get<1>(permissions)) {
      auto* help = new QWidget;
      auto* column = new QVBoxLayout(help);
      column->setContentsMargins(26, 0, 0, 0);
      column->setSpacing(6);
      auto* text =
          caption(tr("Halvorn posts mouse and keyboard input through the X server\u2019s XTEST "
                     "extension. Log in to an X11 (Xorg) session whose server offers XTEST; a "
                     "Wayland session cannot be controlled."));
      text->setWordWrap(true);
      column->addWidget(text);
      auto* buttons = new QHBoxLayout;
      auto* show = new QPushButton(tr("Show Halvorn in Files"));
      connect(show, &QPushButton::clicked, this, [this] {
        if (actions_.showProgramFolder) actions_.showProgramFolder();
      });
      buttons->addWidget(show);
      buttons->addStretch(1);
      column->addLayout(buttons);
      if (std::get<2>(permissions)) {
        auto* hint = caption(tr("Already turned on? Restart Halvorn to use it."));
        hint->setWordWrap(true);
        column->addWidget(hint);
        auto* restart = new QPushButton(tr("Restart Halvorn"));
        restart->setObjectName("restartButton");
        connect(restart, &QPushButton::clicked, this, [this] { controller_.restartApp(); });
        column->addWidget(restart, 0, Qt::AlignLeft);
      }
      layout->addWidget(help);
    }
  }

  openAtLogin_->setChecked(controller_.launchesAtLogin());
  adjustSize();
}

QWidget* MenuPanel::permissionRow(const QString& title, const QString& detail, bool granted, const char* name,
                                  std::function<void()> grant) {
  auto* row = new QWidget;
  row->setObjectName(name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(granted ? symbol("emblem-default", QStyle::SP_DialogApplyButton)
                            : symbol("dialog-warning", QStyle::SP_MessageBoxWarning));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  texts->addWidget(plainLabel(title));
  texts->addWidget(caption(detail));
  layout->addLayout(texts, 1);
  if (!granted) {
    auto* button = new QPushButton(tr("Grant Access"));
    button->setObjectName("grantButton");
    connect(button, &QPushButton::clicked, this, [grant = std::move(grant)] { grant(); });
    layout->addWidget(button);
  }
  return row;
}

void MenuPanel::buildTransfers() {
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> shown;
  for (const auto& [id, progress] : controller_.transfers())
    shown.emplace_back(id, progress.bytes, progress.total);
  if (transfersBuilt_ && shown == shownTransfers_) return;
  transfersBuilt_ = true;
  shownTransfers_ = shown;
  clearLayout(transfers_);
  transfers_->setVisible(!controller_.transfers().empty());
  for (const auto& [id, progress] : controller_.transfers()) {
    auto* entry = new QWidget;
    entry->setObjectName("transfer");
    auto* column = new QVBoxLayout(entry);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* title = new QHBoxLayout;
    title->addWidget(progress.incoming ? symbol("go-down", QStyle::SP_ArrowDown, 12)
                                       : symbol("go-up", QStyle::SP_ArrowUp, 12));
    auto* name = caption(plainPeerName(progress.name), "transferName");
    title->addWidget(name, 1);
    column->addLayout(title);
    auto* bar = new QProgressBar;
    bar->setObjectName("transferProgress");
    bar->setRange(0, 1000);
    bar->setValue(static_cast<int>(progress.fraction() * 1000));
    bar->setTextVisible(false);
    bar->setMaximumHeight(6);
    column->addWidget(bar);
    transfers_->layout()->addWidget(entry);
  }
}

void MenuPanel::buildDevices() {
  std::vector<std::pair<Bytes, std::string>> shown;
  for (const auto& peer : controller_.pairedDevices()) shown.emplace_back(peer.publicKey, peer.name);
  if (devicesBuilt_ && shown == shownDevices_ && renaming_ == shownRenaming_) return;
  devicesBuilt_ = true;
  shownDevices_ = shown;
  shownRenaming_ = renaming_;
  clearLayout(devices_);
  renameField_ = nullptr;
  auto* layout = devices_->layout();
  if (shown.empty()) {
    auto* none =
        caption(tr("None. The first time an iPad or iPhone connects, a request with a code to compare "
                   "will appear here."),
                "noDevices");
    none->setWordWrap(true);
    layout->addWidget(none);
    return;
  }
  for (const auto& peer : controller_.pairedDevices()) {
    const QString name = plainPeerName(peer.name);
    auto* row = new QWidget;
    row->setObjectName("deviceRow");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(symbol(deviceIconName(name), QStyle::SP_ComputerIcon));
    const bool editing = renaming_ && *renaming_ == peer.publicKey;
    if (editing) {
      auto* field = new QLineEdit(newName_);
      field->setObjectName("renameField");
      field->setPlaceholderText(tr("Name"));
      field->setMaximumWidth(renameFieldWidth);
      connect(field, &QLineEdit::textEdited, this, [this](const QString& text) { newName_ = text; });
      field->installEventFilter(new RenameKeys(
          field, [this] { commitRename(); }, [this] { cancelRename(); }));
      line->addWidget(field);
      renameField_ = field;
    } else {
      line->addWidget(plainLabel(name, "deviceName"));
    }
    auto* fingerprint =
        caption(QString::fromStdString(DeviceIdentity::fingerprint(peer.publicKey)), "fingerprint");
    QFont mono = fingerprint->font();
    mono.setFamily("monospace");
    mono.setStyleHint(QFont::Monospace);
    fingerprint->setFont(mono);
    line->addWidget(fingerprint);
    line->addStretch(1);
    if (editing) {
      auto* done = new QPushButton(tr("Done"));
      done->setObjectName("doneButton");
      connect(done, &QPushButton::clicked, this, [this] { commitRename(); });
      line->addWidget(done);
    } else {
      auto* pencil = new QToolButton;
      pencil->setObjectName("renameButton");
      pencil->setIcon(themeIcon("document-edit", QStyle::SP_FileDialogDetailedView));
      pencil->setAutoRaise(true);
      pencil->setToolTip(tr("Rename"));
      pencil->setAccessibleName(tr("Rename %1").arg(name));
      const Bytes key = peer.publicKey;
      connect(pencil, &QToolButton::clicked, this, [this, key, name] { startRenaming(key, name); });
      line->addWidget(pencil);
    }
    auto* remove = new QPushButton(tr("Remove"));
    remove->setObjectName("removeButton");
    remove->setStyleSheet("color: #c0392b;");
    const Bytes key = peer.publicKey;
    connect(remove, &QPushButton::clicked, this, [this, key] { controller_.removeDevice(key); });
    line->addWidget(remove);
    layout->addWidget(row);
  }
  if (renameField_) {
    renameField_->setFocus();
    renameField_->setCursorPosition(static_cast<int>(renameField_->text().size()));
  }
}

void MenuPanel::startRenaming(const Bytes& key, const QString& name) {
  newName_ = name;
  renaming_ = key;
  buildDevices();
}

void MenuPanel::commitRename() {
  if (!renaming_) return;
  const Bytes key = *renaming_;
  renaming_.reset();
  controller_.renameDevice(key, newName_);
  buildDevices();
}

void MenuPanel::cancelRename() {
  renaming_.reset();
  buildDevices();
}

}  // namespace halvorn::app
