#include "panel/PairingPrompt.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

namespace halvorn::app {

namespace {

constexpr int codePointSize = 30;
constexpr int textWidth = 360;

// Escape and the window's close button end in `finish`; the dialog never answers by itself.
class PromptWindow final : public QDialog {
 public:
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (onClose) onClose();
    QDialog::closeEvent(event);
  }
  void reject() override {
    if (onClose) onClose();
  }
};

// "123456" as "123 456", easier to compare.
QString spacedCode(const QString& code) {
  if (code.size() != 6) return code;
  return code.left(3) + " " + code.mid(3);
}

}  // namespace

PairingPrompt::PairingPrompt() = default;

PairingPrompt::~PairingPrompt() {
  if (window_) {
    auto* window = static_cast<PromptWindow*>(window_.data());
    window->onClose = nullptr;
    delete window;
  }
}

void PairingPrompt::show(const QString& name, const QString& code, Decide decide) {
  finish(false);

  auto* window = new PromptWindow;
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setWindowTitle(tr("Pairing Request"));
  window->setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
  window->setModal(false);

  auto* layout = new QVBoxLayout(window);
  auto* header = new QHBoxLayout;
  auto* symbol = new QLabel;
  symbol->setPixmap(
      QIcon::fromTheme("dialog-warning", window->style()->standardIcon(QStyle::SP_MessageBoxWarning))
          .pixmap(48, 48));
  header->addWidget(symbol, 0, Qt::AlignTop);
  auto* message = new QLabel;
  message->setObjectName("pairingMessage");
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  message->setText(tr("%1 wants to connect to this computer").arg(name));
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  header->addWidget(message, 1);
  layout->addLayout(header);

  auto* codeLabel = new QLabel;
  codeLabel->setObjectName("pairingCode");
  codeLabel->setTextFormat(Qt::PlainText);
  codeLabel->setText(spacedCode(code));
  QFont large = codeLabel->font();
  large.setPointSize(codePointSize);
  large.setBold(true);
  large.setStyleHint(QFont::Monospace);
  large.setFamily("monospace");
  codeLabel->setFont(large);
  codeLabel->setAlignment(Qt::AlignCenter);
  layout->addWidget(codeLabel);

  auto* informative = new QLabel;
  informative->setObjectName("pairingInformative");
  informative->setTextFormat(Qt::PlainText);
  informative->setWordWrap(true);
  informative->setFixedWidth(textWidth);
  informative->setText(
      tr("Code: %1\n\nAllow only if your device shows the same code and you tapped \u201cThey "
         "Match\u201d there. Once paired, it can see and control this computer.")
          .arg(code));
  layout->addWidget(informative);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* decline = new QPushButton(tr("Decline"));
  decline->setObjectName("declineButton");
  auto* allow = new QPushButton(tr("Allow"));
  allow->setObjectName("allowButton");
  allow->setDefault(true);
  allow->setAutoDefault(true);
  decline->setAutoDefault(false);
  buttons->addWidget(decline);
  buttons->addWidget(allow);
  layout->addLayout(buttons);

  connect(allow, &QPushButton::clicked, this, [this] { finish(true); });
  connect(decline, &QPushButton::clicked, this, [this] { finish(false); });
  window->onClose = [this] { finish(false); };

  window_ = window;
  allow_ = allow;
  decline_ = decline;
  decide_ = std::move(decide);

  window->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    window->move(screen->availableGeometry().center() - window->rect().center());
  }
  window->show();
  window->raise();
  window->activateWindow();
  allow->setFocus();
}

void PairingPrompt::finish(bool allowed) {
  Decide decide = std::exchange(decide_, nullptr);
  if (window_) {
    auto* window = static_cast<PromptWindow*>(window_.data());
    window->onClose = nullptr;
    window->hide();
    window->deleteLater();
  }
  window_ = nullptr;
  allow_ = nullptr;
  decline_ = nullptr;
  if (decide) decide(allowed);
}

}  // namespace halvorn::app
