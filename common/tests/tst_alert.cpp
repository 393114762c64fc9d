/*
 * Drives a real Alert through its modal loop with synthesized key and mouse events. makeAlert
 * builds a two-button alert with an accessory view holding a combo box and a password field.
 * whenShown queues a step that runs inside runModal's event loop once the dialog is visible, and
 * the test then checks the index runModal returns. ScriptedAlertPresenter replaces the current
 * presenter for its own scope, answers present calls from queued callbacks and records each alert
 * it is given.
 */
#include <QComboBox>
#include <QLabel>
#include <QStyle>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include "Alert.h"

// The real dialog, driven with key and mouse events.
class TestAlert : public QObject {
  Q_OBJECT

  static Alert* makeAlert(QLineEdit** field = nullptr) {
    // Button indices follow the order of addButton, so "Connect" is 0 and "Cancel" is 1, the index
    // the Escape test expects back.
    auto* a = new Alert;
    a->setMessageText("Connect your unit to Wi-Fi");
    a->setInformativeText("Pick your network.");
    a->addButton("Connect");
    a->addButton("Cancel");
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    auto* combo = new QComboBox(view);
    combo->addItems({"home", "office"});
    auto* pass = new QLineEdit(view);
    pass->setEchoMode(QLineEdit::Password);
    layout->addWidget(combo);
    layout->addWidget(pass);
    a->setAccessoryView(view);
    // The combo box comes first in the layout, so the typing test only passes if this setting, and
    // not tab order, decides the focus.
    a->setInitialFirstResponder(pass);
    if (field) *field = pass;
    return a;
  }

  // Runs `step` once the modal loop is up and the alert is shown.
  static void whenShown(Alert* a, std::function<void()> step) {
    // With delay 0 the timer fires only once an event loop runs, which here is the one inside
    // runModal. The context object a drops the timer if the alert is gone first, and a and step
    // are copied because the lambda outlives this call.
    QTimer::singleShot(0, a, [a, step] {
      QTRY_VERIFY_WITH_TIMEOUT(a->isVisible(), 2000);
      step();
    });
  }

 private slots:
  void buttonsKeepTheirOrderAndTheFirstIsTheDefault() {
    std::unique_ptr<Alert> a(makeAlert());
    QCOMPARE(a->buttonTitles(), (QStringList{"Connect", "Cancel"}));
    QVERIFY(a->button(0)->isDefault());
    QVERIFY(!a->button(1)->isDefault());
    // The first button stands to the right of the second.
    a->show();
    // Geometry is only laid out once the dialog is shown, so the comparison of x positions must
    // come after show().
    QVERIFY(a->button(0)->geometry().x() > a->button(1)->geometry().x());
  }

  void typingGoesToTheFirstResponderAndReturnChoosesTheFirstButton() {
    QLineEdit* pass = nullptr;
    std::unique_ptr<Alert> a(makeAlert(&pass));
    // Capturing by reference works because the step runs inside runModal, while pass and a are
    // still in scope.
    whenShown(a.get(), [&] {
      QTRY_VERIFY_WITH_TIMEOUT(pass->hasFocus(), 2000);
      // Keys go to whatever widget really has focus, so a wrong first responder would leave pass
      // empty.
      QTest::keyClicks(QApplication::focusWidget(), "s3cret");
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    QCOMPARE(a->runModal(), 0);
    QCOMPARE(pass->text(), QString("s3cret"));
  }

  void escapeAndClosingAnswerCancel() {
    std::unique_ptr<Alert> a(makeAlert());
    whenShown(a.get(), [&] { QTest::keyClick(a.get(), Qt::Key_Escape); });
    QCOMPARE(a->runModal(), 1);

    // With no button titled Cancel, closing the window answers -1, not an index.
    Alert plain;
    plain.setMessageText("No cancel here");
    plain.addButton("OK");
    plain.addButton("Later");
    whenShown(&plain, [&] { plain.close(); });
    QCOMPARE(plain.runModal(), -1);
  }

  void clickingTheSecondButton() {
    std::unique_ptr<Alert> a(makeAlert());
    whenShown(a.get(), [&] { QTest::mouseClick(a->button(1), Qt::LeftButton); });
    QCOMPARE(a->runModal(), 1);
  }

  void warningStyleShowsTheWarningSign() {
    Alert a;
    a.setMessageText("Install didn't complete");
    a.addButton("OK");
    a.show();
    // The default style shows no icon.
    QVERIFY(!a.iconLabel()->isVisible());
    a.setAlertStyle(Alert::Style::Warning);
    QVERIFY(a.iconLabel()->isVisible());
    const QPixmap sign = a.iconLabel()->pixmap();
    QVERIFY(!sign.isNull());
    // Both images are converted to ARGB32 at the same size, so only their pixels are compared.
    QCOMPARE(sign.toImage().convertToFormat(QImage::Format_ARGB32),
             a.style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(sign.size()).toImage().convertToFormat(
                 QImage::Format_ARGB32));
    QLabel* message = nullptr;
    for (QLabel* l : a.findChildren<QLabel*>())
      if (l->text() == "Install didn't complete") message = l;
    QVERIFY(message);
    // Polled because the layout may only settle after the style change's events are processed.
    QTRY_VERIFY(a.iconLabel()->geometry().right() < message->geometry().left());
  }

  void scriptedPresenterAnswersAndRecords() {
    QLineEdit* pass = nullptr;
    std::unique_ptr<Alert> a(makeAlert(&pass));
    {
      ScriptedAlertPresenter script;
      // Constructing the script makes it the current presenter.
      QCOMPARE(&AlertPresenter::current(), static_cast<AlertPresenter*>(&script));
      script.answer([](Alert& alert) {
        alert.accessoryView()->findChild<QLineEdit*>()->setText("pw");
        return 0;
      });
      QCOMPARE(AlertPresenter::current().present(*a), 0);
      QCOMPARE(pass->text(), QString("pw"));
      // The answer queue is empty, so present returns -1, yet this alert is still recorded, making
      // two entries.
      QCOMPARE(AlertPresenter::current().present(*a), -1);  // no answer left
      QCOMPARE(script.shown().size(), size_t(2));
      QCOMPARE(script.shown()[0].message, QString("Connect your unit to Wi-Fi"));
      QCOMPARE(script.shown()[0].firstResponderClass, QString("QLineEdit"));
      QVERIFY(script.shown()[0].hadAccessory);
    }
    // Once the script leaves scope, the current presenter is a modal one again.
    QVERIFY(dynamic_cast<ModalAlertPresenter*>(&AlertPresenter::current()) != nullptr);
  }
};

QTEST_MAIN(TestAlert)
#include "tst_alert.moc"
