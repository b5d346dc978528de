#pragma once
// Asks the user whether a new device may pair: its name, the six-digit code in large digits to
// compare with the device's, Allow and Decline. One window at a time, in front of the others,
// never modal; each prompt gives exactly one answer, whichever way it ends (a button, Escape,
// closing the window, a new request, or the host server dropping the request).

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <functional>

namespace halvorn::app {

class PairingPrompt final : public QObject {
  Q_OBJECT
 public:
  using Decide = std::function<void(bool allowed)>;

  PairingPrompt();
  ~PairingPrompt() override;

  // Answers a prompt still shown with false first.
  void show(const QString& name, const QString& code, Decide decide);
  // Closes the prompt, if any, and delivers the answer, if one is pending.
  void finish(bool allowed);

  bool isShown() const { return window_ != nullptr; }
  QDialog* window() const { return window_; }
  QPushButton* allowButton() const { return allow_; }
  QPushButton* declineButton() const { return decline_; }

 private:
  QPointer<QDialog> window_;
  QPointer<QPushButton> allow_;
  QPointer<QPushButton> decline_;
  Decide decide_;
};

}  // namespace halvorn::app
