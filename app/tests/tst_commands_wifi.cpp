/*
 * Exercises the command file the app writes for its engine, and the Wi-Fi setup flow built on it.
 * Each test acts through Commands, AppDelegate or WifiSetup, then reads command.json back from the
 * TestHome support folder and compares it as parsed JSON or as exact compact text. The Wi-Fi tests
 * drive a scan by writing wifi_networks.json themselves. A ScriptedAlertPresenter answers each
 * alert with a queued callback or button name and records what the alert showed. init deletes both
 * files before every test, so a stale command or scan result cannot satisfy a check.
 */
#include <sys/stat.h>

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QtTest>

#include "Alert.h"
#include "AppDelegate.h"
#include "Commands.h"
#include "TestHome.h"
#include "WifiSetup.h"

using nlohmann::json;

class TestCommandsWifi : public QObject {
  Q_OBJECT
  TestHome home;

  QString commandPath() const { return home.supportFile("command.json"); }
  // Parsing with exceptions off turns unreadable or malformed text into a discarded value, so a
  // bad file makes the comparison fail instead of aborting the test.
  json command() const { return json::parse(home.read(commandPath()).toStdString(), nullptr, false); }
  // Writes the compact dump where the flow polls for its scan result.
  void writeScan(const json& j) { home.write(home.supportFile("wifi_networks.json"), QByteArray::fromStdString(j.dump())); }

  // Answers the picker: chooses `network` (by index) and types `password`.
  static std::function<int(Alert&)> pick(int network, const QString& password, int button = 0) {
    // Captures by value, so the lambda stays valid after pick returns. The returned int is the
    // index of the button pressed: in the picker tests 0 is Connect and 1 is Cancel.
    return [=](Alert& a) {
      // Index -1 leaves the combo box with no selection, which is the "no network chosen" row.
      a.accessoryView()->findChild<QComboBox*>()->setCurrentIndex(network);
      a.accessoryView()->findChild<QLineEdit*>()->setText(password);
      return button;
    };
  }

 private slots:
  // QtTest calls init before every test function and every data row.
  void init() {
    QFile::remove(commandPath());
    QFile::remove(home.supportFile("wifi_networks.json"));
  }

  void commandFileIsCompactPrivateAndReplaced() {
    // With a zero umask, a plain create would give 0666, so finding 0600 shows the mode is set by
    // the write itself. The old mask is restored before the folder check.
    const mode_t old = ::umask(0);  // even with a permissive umask
    QVERIFY(Commands::write({{"action", "wifi"}, {"ssid", "home"}, {"pass", "s3cret"}}));
    struct stat st{};
    QCOMPARE(::stat(QFile::encodeName(commandPath()).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
    QByteArray text = home.read(commandPath());
    // The file must be compact: no indentation and no trailing newline.
    QVERIFY(!text.contains(' ') && !text.contains('\n'));
    QCOMPARE(command(), (json{{"action", "wifi"}, {"ssid", "home"}, {"pass", "s3cret"}}));

    // The second write replaces the whole file rather than merging, so only "action" remains.
    QVERIFY(Commands::write({{"action", "bluetooth"}}));
    QCOMPARE(command(), (json{{"action", "bluetooth"}}));
    // The replacement keeps the 0600 mode as well.
    QCOMPARE(::stat(QFile::encodeName(commandPath()).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
    ::umask(old);
    // No temporary file stays behind.
    QCOMPARE(QDir(home.support()).entryList({"command.json*"}, QDir::Files), QStringList{"command.json"});
  }

  void commandFolderIsCreatedAndFailuresAreQuiet() {
    // Deleting the whole support folder checks that the write creates it.
    QDir(home.support()).removeRecursively();
    QVERIFY(Commands::write({{"action", "scan_wifi"}}));
    QCOMPARE(command(), (json{{"action", "scan_wifi"}}));
    // A folder where the file should be: nothing written, nothing thrown.
    QFile::remove(commandPath());
    // A directory at the file's path makes the write fail. The test carries on, so the failure is
    // reported by the false return and not by an exception.
    QDir().mkpath(commandPath());
    QVERIFY(!Commands::write({{"action", "bluetooth"}}));
    // Removed so the next write can succeed.
    QDir(commandPath()).removeRecursively();
    // Text that is not UTF-8 cannot be serialised: nothing is written.
    QVERIFY(!Commands::write({{"action", "wifi"}, {"ssid", std::string("\xff")}}));
    // The serialisation failure leaves no file at all, not even an empty or partial one.
    QVERIFY(!QFile::exists(commandPath()));
  }

  void confirmationSounds() {
    // With defaults cleared, the preference is absent.
    home.clearDefaults();
    QVERIFY(Commands::confirmationSoundsEnabled());  // absent = on
    AppDelegate app;
    // Turning sounds off both writes the command and stores the preference, as the next two checks
    // show.
    app.toggleConfirmationSounds();
    QCOMPARE(command(), (json{{"action", "confirmation_sounds"}, {"enabled", false}}));
    QVERIFY(!Commands::confirmationSoundsEnabled());
    QAction* sounds = nullptr;
    for (QAction* a : app.menu()->actions())
      if (a->text() == "Confirmation Sounds") sounds = a;
    QVERIFY(sounds && !sounds->isChecked());  // the refresh shows it
    // The command file holds one command, so this write overwrites the first rather than queueing
    // behind it.
    app.toggleConfirmationSounds();  // before the engine took the first
    QCOMPARE(command(), (json{{"action", "confirmation_sounds"}, {"enabled", true}}));

    // Something that is not a Boolean counts as on.
    defaults::standard().setString("audio.confirmationSounds", "no");
    // A string value counts as on, like an absent one.
    QVERIFY(Commands::confirmationSoundsEnabled());
  }

  void switchToBluetooth() {
    AppDelegate app;
    app.switchToBluetooth();
    QCOMPARE(command(), (json{{"action", "bluetooth"}}));
  }

  void pickerSendsTheChosenNetwork_data() {
    QTest::addColumn<int>("network");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("button");
    QTest::addColumn<QByteArray>("sent");
    // The expected bytes have their keys in sorted order (action, pass, ssid), and the quotes in
    // the password escaped as \".
    QTest::newRow("second network") << 1 << "pw \"x\"" << 0
                                    << QByteArray("{\"action\":\"wifi\",\"pass\":\"pw \\\"x\\\"\",\"ssid\":\"office\"}");
    QTest::newRow("empty password") << 0 << "" << 0 << QByteArray("{\"action\":\"wifi\",\"pass\":\"\",\"ssid\":\"home\"}");
    // Cancel writes nothing new, so the last command is still the scan request.
    QTest::newRow("cancel") << 0 << "pw" << 1 << QByteArray("{\"action\":\"scan_wifi\"}");
    // Connect with no network selected also writes nothing new.
    QTest::newRow("no network chosen") << -1 << "pw" << 0 << QByteArray("{\"action\":\"scan_wifi\"}");
  }
  void pickerSendsTheChosenNetwork() {
    QFETCH(int, network);
    QFETCH(QString, password);
    QFETCH(int, button);
    QFETCH(QByteArray, sent);
    ScriptedAlertPresenter script;
    bool scanStoppedBeforeAlert = false;
    WifiSetup wifi;
    // Records, at the moment the alert is answered, whether polling had stopped and the scan panel
    // was gone, then hands over to pick.
    script.answer([&, f = pick(network, password, button)](Alert& a) {
      scanStoppedBeforeAlert = !wifi.scanning() && wifi.scanPanel() == nullptr;
      return f(a);
    });
    QSignalSpy ended(&wifi, &WifiSetup::flowEnded);
    // An older result is deleted by the start of the scan.
    writeScan({{"status", "error"}, {"networks", json::array()}, {"error", "old"}});
    wifi.switchToWiFi();
    QVERIFY(!QFile::exists(home.supportFile("wifi_networks.json")));
    QCOMPARE(command(), (json{{"action", "scan_wifi"}}));
    QVERIFY(wifi.scanPanel() && wifi.scanPanel()->isVisible());
    // With networks home and office, index 1 selects office.
    writeScan({{"error", ""}, {"networks", {"home", "office"}}, {"status", "ok"}, {"unix", 1}});
    QVERIFY(ended.wait(3000));
    QVERIFY(scanStoppedBeforeAlert);
    QCOMPARE(script.shown().size(), size_t(1));
    const auto& shown = script.shown()[0];
    QCOMPARE(shown.message, QString("Connect your unit to Wi-Fi"));
    QCOMPARE(shown.informative, QString("Pick your network and enter its password. The unit joins it for longer "
                                        "range, and you can switch back to Bluetooth anytime."));
    QCOMPARE(shown.buttons, (QStringList{"Connect", "Cancel"}));
    // The password field gets focus first.
    QCOMPARE(shown.firstResponderClass, QString("QLineEdit"));
    // Comparing dumped bytes checks key order and escaping, not only the content.
    QCOMPARE(QByteArray::fromStdString(command().dump()), sent);
  }

  void pickerAccessory() {
    // The unique_ptr owns the accessory and deletes it at the end of the test.
    std::unique_ptr<QWidget> view(WifiSetup::makePickerAccessory({"home", "office"}));
    auto* list = view->findChild<QComboBox*>();
    auto* pass = view->findChild<QLineEdit*>();
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->currentText(), QString("home"));
    QCOMPARE(pass->echoMode(), QLineEdit::Password);
    QCOMPARE(pass->placeholderText(), QString("Wi-Fi password"));
    // The list sits wholly above the password field.
    QVERIFY(list->geometry().bottom() < pass->geometry().top());
  }

  void scanErrors_data() {
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QString>("message");
    // An empty error text falls back to the generic message.
    QTest::newRow("empty without text") << QByteArray("{\"status\":\"empty\",\"networks\":[],\"error\":\"\"}")
                                        << "No networks found.";
    QTest::newRow("empty with text")
        << QByteArray("{\"status\":\"empty\",\"networks\":[],\"error\":\"No networks found — move the unit closer and try again.\"}")
        << "No networks found — move the unit closer and try again.";
    QTest::newRow("error") << QByteArray("{\"status\":\"error\",\"networks\":[],\"error\":\"No Bluetooth link to the unit.\"}")
                           << "No Bluetooth link to the unit.";
    // A file with only a status, and no error field, falls back too.
    QTest::newRow("error without text") << QByteArray("{\"status\":\"error\"}") << "No networks found.";
  }
  void scanErrors() {
    QFETCH(QByteArray, result);
    QFETCH(QString, message);
    ScriptedAlertPresenter script;
    script.answerButton("Cancel");
    WifiSetup wifi;
    QSignalSpy ended(&wifi, &WifiSetup::flowEnded);
    wifi.switchToWiFi();
    // Written after switchToWiFi, because the start of the scan deletes any existing result.
    home.write(home.supportFile("wifi_networks.json"), result);
    QVERIFY(ended.wait(3000));
    QCOMPARE(script.shown().size(), size_t(1));
    QCOMPARE(script.shown()[0].message, QString("Couldn't scan for networks"));
    QCOMPARE(script.shown()[0].informative, message);
    QCOMPARE(script.shown()[0].buttons, (QStringList{"Try Again", "Cancel"}));
    // Cancelling after an error writes nothing new.
    QCOMPARE(command(), (json{{"action", "scan_wifi"}}));
  }

  // "ok" without names, other states and malformed files keep polling until
  // the deadline; the alert comes within one poll after it.
  void timeout_data() {
    QTest::addColumn<QByteArray>("result");
    QTest::newRow("ok without networks") << QByteArray("{\"status\":\"ok\",\"networks\":[],\"error\":\"\"}");
    QTest::newRow("still scanning") << QByteArray("{\"status\":\"scanning\",\"networks\":[],\"error\":\"\"}");
    QTest::newRow("networks not texts") << QByteArray("{\"status\":\"ok\",\"networks\":[1,2],\"error\":\"\"}");
    QTest::newRow("malformed") << QByteArray("{\"status\":\"ok\",\"networks\":[\"a\"");
    // The empty row writes no file at all.
    QTest::newRow("no file") << QByteArray();
  }
  void timeout() {
    QFETCH(QByteArray, result);
    ScriptedAlertPresenter script;
    script.answerButton("Cancel");
    // A short deadline keeps the test fast.
    const std::chrono::milliseconds deadline{1200};
    WifiSetup wifi(nullptr, deadline);
    QSignalSpy ended(&wifi, &WifiSetup::flowEnded);
    QElapsedTimer t;
    t.start();
    wifi.switchToWiFi();
    if (!result.isEmpty()) home.write(home.supportFile("wifi_networks.json"), result);
    QVERIFY(ended.wait(4000));
    // The alert must come no earlier than the deadline and at most 650 ms after it. For example,
    // elapsed 1200–1850 ms passes.
    QVERIFY2(t.elapsed() >= deadline.count() && t.elapsed() <= deadline.count() + 650,
             qPrintable(QString::number(t.elapsed())));
    QCOMPARE(script.shown().size(), size_t(1));
    QCOMPARE(script.shown()[0].informative,
             QString("Scan timed out. Make sure the unit is on and connected over Bluetooth, then try again."));
    // After a timeout, polling has stopped and the panel is gone.
    QVERIFY(!wifi.scanning());
    QVERIFY(!wifi.scanPanel());
  }

  void tryAgainStartsAFreshScan() {
    ScriptedAlertPresenter script;
    WifiSetup wifi(nullptr, std::chrono::milliseconds(1200));
    QSignalSpy ended(&wifi, &WifiSetup::flowEnded);
    // The first answer picks Try Again. Deleting the command first is what lets the check at the
    // end see the retry's own scan_wifi.
    script.answer([&](Alert&) {
      QFile::remove(commandPath());  // so the new scan command shows
      return 0;                      // Try Again
    });
    // The second alert, after the retry's timeout, is cancelled.
    script.answerButton("Cancel");
    wifi.switchToWiFi();
    writeScan({{"status", "error"}, {"networks", json::array()}, {"error", "Could not reach the unit: gone"}});
    // Five seconds covers the quick error plus the retry's 1200 ms deadline.
    QVERIFY(ended.wait(5000));
    QCOMPARE(script.shown().size(), size_t(2));
    QCOMPARE(script.shown()[0].informative, QString("Could not reach the unit: gone"));
    // The old result was deleted: the second scan ran into its own deadline.
    QCOMPARE(script.shown()[1].informative,
             QString("Scan timed out. Make sure the unit is on and connected over Bluetooth, then try again."));
    QCOMPARE(command(), (json{{"action", "scan_wifi"}}));
  }
};

// QTEST_MAIN supplies main, which runs every private slot in order.
QTEST_MAIN(TestCommandsWifi)
#include "tst_commands_wifi.moc"
