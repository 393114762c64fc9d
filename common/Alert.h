#pragma once
// The apps' modal alert: a message, an informative text, buttons in order
// (the first is the default and sits rightmost), an optional accessory widget
// between the texts and the buttons, and the widget that has the keyboard
// focus when it opens (the first responder).
//
// Alerts are never run directly: code hands them to AlertPresenter::current(),
// which runs the dialog modally in the apps and answers from a script in
// tests (ScriptedAlertPresenter). The answer is the index of the chosen
// button: 0 for the first, 1 for the second, …; Escape or closing the window
// answers with the button titled "Cancel", or -1 when there is none.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

class Alert : public QDialog {
  Q_OBJECT
 public:
  /// Informational alerts show no icon; a warning shows the platform's
  /// warning sign beside its texts.
  enum class Style { Informational, Warning };

  explicit Alert(QWidget* parent = nullptr);
  ~Alert() override;

  void setMessageText(const QString& text);
  void setInformativeText(const QString& text);
  /// Appends a button; returns it (owned by the alert).
  QPushButton* addButton(const QString& title);
  /// Puts `view` between the texts and the buttons; the alert owns it.
  void setAccessoryView(QWidget* view);
  /// The widget focused when the alert opens (default: the first button).
  void setInitialFirstResponder(QWidget* widget);
  void setAlertStyle(Style style);

  QString messageText() const { return message_; }
  QString informativeText() const { return informative_; }
  QStringList buttonTitles() const;
  QWidget* accessoryView() const { return accessory_; }
  QWidget* initialFirstResponder() const { return firstResponder_; }
  Style alertStyle() const { return style_; }
  /// The sign beside the texts (hidden for informational alerts).
  QLabel* iconLabel() const { return iconLabel_; }
  QPushButton* button(int index) const;

  /// Runs the dialog modally and returns the chosen button's index.
  int runModal();
  /// Chooses the button at `index` (ends a running modal session).
  void choose(int index);

 protected:
  void showEvent(QShowEvent* event) override;
  void reject() override;

 private:
  int cancelIndex() const;

  QString message_;
  QString informative_;
  Style style_ = Style::Informational;
  QLabel* iconLabel_;
  QLabel* messageLabel_;
  QLabel* informativeLabel_;
  QVBoxLayout* accessorySlot_;
  QHBoxLayout* buttonRow_;
  std::vector<QPushButton*> buttons_;
  QPointer<QWidget> accessory_;
  QPointer<QWidget> firstResponder_;
  int chosen_ = -1;
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter();
  /// Shows `alert` and returns the index of the chosen button.
  virtual int present(Alert& alert) = 0;

  /// The presenter in use: the modal one unless a test installed another.
  static AlertPresenter& current();
  /// Installs `presenter` (not owned); nullptr restores the modal one.
  static void setCurrent(AlertPresenter* presenter);
};

/// Runs the real dialog: activates the app's window and runs it modally.
class ModalAlertPresenter : public AlertPresenter {
 public:
  int present(Alert& alert) override;
};

/// Answers alerts in tests. Each answer is a function that may fill in the
/// accessory view (pick a row, type a password) and returns the button index.
/// Every presented alert is recorded; with no answer left, alerts get -1.
/// Installs itself on construction and restores the modal presenter when it
/// goes away.
class ScriptedAlertPresenter : public AlertPresenter {
 public:
  struct Shown {
    QString message;
    QString informative;
    QStringList buttons;
    bool hadAccessory = false;
    QString firstResponderClass;  // metaObject()->className() of the first responder, or empty
    Alert::Style style = Alert::Style::Informational;
  };

  ScriptedAlertPresenter();
  ~ScriptedAlertPresenter() override;

  void answer(std::function<int(Alert&)> fn);
  /// Answers with the button titled `title` (-1 when it is missing).
  void answerButton(const QString& title);

  int present(Alert& alert) override;

  const std::vector<Shown>& shown() const { return shown_; }
  size_t pending() const { return answers_.size(); }

 private:
  std::deque<std::function<int(Alert&)>> answers_;
  std::vector<Shown> shown_;
};
