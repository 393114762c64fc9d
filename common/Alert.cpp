/*
 * Builds the modal alert dialog and picks who presents it. The constructor lays out a warning-icon
 * column beside a stack of message, informative text, accessory slot and button row. Each button's
 * click calls choose() with its index, which stores the index and ends exec(), so runModal()
 * returns it; Escape or closing goes through reject() to the button titled "Cancel", or -1.
 * AlertPresenter::current() returns an installed presenter or a static modal one.
 * ScriptedAlertPresenter installs itself for its lifetime, records every alert and answers from a
 * first-in, first-out queue.
 */
#include "Alert.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

Alert::Alert(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QApplication::applicationName());
  setModal(true);
  // The sign (warnings only) to the left of texts, accessory and buttons.
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(20, 18, 20, 16);
  outer->setSpacing(16);
  iconLabel_ = new QLabel(this);
  iconLabel_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  iconLabel_->hide();
  outer->addWidget(iconLabel_, 0, Qt::AlignTop);
  auto* layout = new QVBoxLayout;
  layout->setSpacing(10);
  outer->addLayout(layout, 1);

  messageLabel_ = new QLabel(this);
  QFont bold = messageLabel_->font();
  bold.setBold(true);
  messageLabel_->setFont(bold);
  messageLabel_->setWordWrap(true);
  // Plain text, so markup in a message is shown as typed rather than interpreted.
  messageLabel_->setTextFormat(Qt::PlainText);
  layout->addWidget(messageLabel_);

  informativeLabel_ = new QLabel(this);
  informativeLabel_->setWordWrap(true);
  informativeLabel_->setTextFormat(Qt::PlainText);
  informativeLabel_->hide();
  layout->addWidget(informativeLabel_);

  accessorySlot_ = new QVBoxLayout;
  layout->addLayout(accessorySlot_);

  buttonRow_ = new QHBoxLayout;
  // The stretch stays at index 0 and keeps the buttons right-aligned; addButton inserts each new
  // button right after it.
  buttonRow_->addStretch(1);
  layout->addLayout(buttonRow_);
  setMinimumWidth(360);
}

Alert::~Alert() = default;

void Alert::setMessageText(const QString& text) {
  message_ = text;
  messageLabel_->setText(text);
}

void Alert::setInformativeText(const QString& text) {
  informative_ = text;
  informativeLabel_->setText(text);
  informativeLabel_->setVisible(!text.isEmpty());
}

QPushButton* Alert::addButton(const QString& title) {
  auto* b = new QPushButton(title, this);
  const int index = static_cast<int>(buttons_.size());
  buttons_.push_back(b);
  // The first button stands rightmost, later ones to its left.
  buttonRow_->insertWidget(1, b);
  // Only the first button is default; the rest have auto-default off, so focusing one of them does
  // not move the Enter key away from the first.
  if (index == 0) {
    b->setDefault(true);
    b->setAutoDefault(true);
  } else {
    b->setAutoDefault(false);
  }
  // The index is captured by value: the third button added always reports 2.
  connect(b, &QPushButton::clicked, this, [this, index] { choose(index); });
  return b;
}

void Alert::setAccessoryView(QWidget* view) {
  // Replacing an accessory deletes the old one, and passing nullptr just removes it; because
  // accessory_ is a QPointer, a view deleted elsewhere reads back as null.
  if (accessory_) {
    accessorySlot_->removeWidget(accessory_);
    accessory_->deleteLater();
  }
  accessory_ = view;
  if (view) {
    view->setParent(this);
    accessorySlot_->addWidget(view);
  }
}

void Alert::setInitialFirstResponder(QWidget* widget) { firstResponder_ = widget; }

void Alert::setAlertStyle(Style style) {
  style_ = style;
  if (style == Style::Warning) {
    const int size = this->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    iconLabel_->setPixmap(this->style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(size, size));
    iconLabel_->show();
  } else {
    iconLabel_->clear();
    iconLabel_->hide();
  }
}

QStringList Alert::buttonTitles() const {
  QStringList titles;
  for (auto* b : buttons_) titles << b->text();
  return titles;
}

QPushButton* Alert::button(int index) const {
  // Out of range gives nullptr, as button(0) does on an alert without buttons.
  if (index < 0 || index >= static_cast<int>(buttons_.size())) return nullptr;
  return buttons_[static_cast<size_t>(index)];
}

int Alert::cancelIndex() const {
  for (size_t i = 0; i < buttons_.size(); ++i)
    if (buttons_[i]->text() == QLatin1String("Cancel")) return static_cast<int>(i);
  return -1;
}

int Alert::runModal() {
  // Reset so that a second run does not return the previous choice.
  chosen_ = -1;
  // An alert without buttons gets an "OK" at index 0 so it can still be dismissed.
  if (buttons_.empty()) addButton(QStringLiteral("OK"));
  exec();
  return chosen_;
}

void Alert::choose(int index) {
  chosen_ = index;
  // The dialog's result code only tells Accepted from Rejected; callers read the index from
  // chosen_.
  done(index >= 0 ? QDialog::Accepted : QDialog::Rejected);
}

// With buttons "OK" and "Cancel", Escape answers 1; with no "Cancel" it answers -1.
void Alert::reject() { choose(cancelIndex()); }

void Alert::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The QPointer lets the deferred call skip a widget that has been deleted in the meantime.
  QPointer<QWidget> target = firstResponder_ ? firstResponder_.data() : button(0);
  // After the dialog has been shown and activated, or the focus is taken back.
  QTimer::singleShot(0, this, [target] {
    if (target) target->setFocus(Qt::OtherFocusReason);
  });
  if (firstResponder_) firstResponder_->setFocus(Qt::OtherFocusReason);
}

namespace {
AlertPresenter* g_presenter = nullptr;
}

AlertPresenter::~AlertPresenter() = default;

AlertPresenter& AlertPresenter::current() {
  static ModalAlertPresenter modal;
  return g_presenter ? *g_presenter : modal;
}

void AlertPresenter::setCurrent(AlertPresenter* presenter) { g_presenter = presenter; }

int ModalAlertPresenter::present(Alert& alert) {
  // A menu-bar app has no window in front: raise the alert above other apps.
  alert.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  alert.show();
  alert.raise();
  alert.activateWindow();
  return alert.runModal();
}

ScriptedAlertPresenter::ScriptedAlertPresenter() { AlertPresenter::setCurrent(this); }

ScriptedAlertPresenter::~ScriptedAlertPresenter() { AlertPresenter::setCurrent(nullptr); }

void ScriptedAlertPresenter::answer(std::function<int(Alert&)> fn) { answers_.push_back(std::move(fn)); }

void ScriptedAlertPresenter::answerButton(const QString& title) {
  // indexOf yields -1 when no button has that title.
  answer([title](Alert& a) { return static_cast<int>(a.buttonTitles().indexOf(title)); });
}

int ScriptedAlertPresenter::present(Alert& alert) {
  Shown s;
  s.message = alert.messageText();
  s.informative = alert.informativeText();
  s.buttons = alert.buttonTitles();
  s.hadAccessory = alert.accessoryView() != nullptr;
  s.style = alert.alertStyle();
  if (alert.initialFirstResponder()) s.firstResponderClass = alert.initialFirstResponder()->metaObject()->className();
  shown_.push_back(s);
  // The alert stays recorded in shown_ even when no answer is left.
  if (answers_.empty()) return -1;
  auto fn = std::move(answers_.front());
  answers_.pop_front();
  return fn(alert);
}
