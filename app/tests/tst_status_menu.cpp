/*
 * Tests the tray menu from end to end: status.json is written into the test home's support folder,
 * a fresh AppDelegate reads it on refresh(), and the resulting QMenu is compared row by row.
 * DaemonStatus::decode decides whether the file counts at all. When decoding fails, the menu shows
 * the same rows as when the file is missing, with no age line. AppDelegate::fmt turns minutes into
 * the short reset labels that those rows show. Other slots check check marks, the update line
 * driven by UpdateController state, the age of the data, and the timed steps of start-up: the
 * sign-in prompt, the manifest cleanup and the periodic refresh.
 */
#include <QAction>
#include <QDateTime>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QtTest>

#include "Alert.h"
#include "AppDelegate.h"
#include "DaemonStatus.h"
#include "SystemLog.h"
#include "TestHome.h"
#include "UpdateController.h"

using nlohmann::ordered_json;

namespace {

// Indents with two spaces, so each table row differs from the fixture only by its edit; line
// breaks are part of what decode must accept.
QByteArray dump(const ordered_json& j) { return QByteArray::fromStdString(j.dump(2)); }

// Snapshot of one menu action, so enabled state can be checked against the row's text after the
// menu is built.
struct Row {
  QString text;
  bool enabled;
  bool separator;
};

QList<Row> rows(QMenu* menu) {
  QList<Row> out;
  for (QAction* a : menu->actions()) out.append({a->text(), a->isEnabled(), a->isSeparator()});
  return out;
}

// Separators have no useful text, so they become "---" and expected lists can show where each
// block ends.
QStringList texts(QMenu* menu) {
  QStringList out;
  for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("---") : a->text());
  return out;
}

// Returns the first action whose text matches exactly, or nullptr, so QVERIFY(item(...)) also
// checks that the row exists.
QAction* item(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

}  // namespace

// One TestHome serves every slot, so each slot that depends on status.json writes or removes it
// first instead of relying on an earlier slot.
class TestStatusMenu : public QObject {
  Q_OBJECT
  TestHome home;

  // Passes the fixture through dump so status.json holds the same text the decode tables use.
  void writeStatus(const ordered_json& j) { home.write(home.supportFile("status.json"), dump(j)); }

 private slots:
  // m is in minutes. Zero or less reads "now"; below 60 only minutes; below a day hours plus any
  // nonzero minutes; from a day on, days plus any nonzero hours, and minutes are dropped.
  void fmt_data() {
    QTest::addColumn<qint64>("m");
    QTest::addColumn<QString>("text");
    QTest::newRow("negative") << qint64(-5) << "now";
    QTest::newRow("zero") << qint64(0) << "now";
    QTest::newRow("one") << qint64(1) << "1m";
    QTest::newRow("59") << qint64(59) << "59m";
    QTest::newRow("60") << qint64(60) << "1h";
    QTest::newRow("90") << qint64(90) << "1h30m";
    QTest::newRow("120") << qint64(120) << "2h";
    QTest::newRow("1439") << qint64(1439) << "23h59m";
    QTest::newRow("1440") << qint64(1440) << "1d";
    // 1441 is one day and one minute; once days show, the minute is lost, so the label is "1d".
    QTest::newRow("1441 drops minutes") << qint64(1441) << "1d";
    QTest::newRow("1500") << qint64(1500) << "1d1h";
    QTest::newRow("2880") << qint64(2880) << "2d";
    // qint64 max is 9223372036854775807 minutes: divided by 1440 that is 6405119470038038 days
    // with 1087 minutes left, or 18h7m, and the 7m is dropped.
    QTest::newRow("huge") << std::numeric_limits<qint64>::max() << "6405119470038038d18h";
    QTest::newRow("most negative") << std::numeric_limits<qint64>::min() << "now";
  }
  void fmt() {
    QFETCH(qint64, m);
    QFETCH(QString, text);
    QCOMPARE(AppDelegate::fmt(m), text);
  }

  void decodeKeepsWhatTheMenuNeeds() {
    // The fixture's cwr of 1500 minutes is what menuRows shows as "week 1d1h" in the second
    // service's resets line.
    auto s = DaemonStatus::decode(dump(statusFixture()));
    QVERIFY(s);
    QCOMPARE(s->payload.s, 42);
    QCOMPARE(s->payload.cwr, 1500);
    QCOMPARE(s->unit_firmware, std::optional<QString>("1.2.0"));
    QCOMPARE(s->unit_battery, std::optional<int64_t>(80));
    QCOMPARE(s->unit_on_power, std::optional<bool>(false));
  }

  // What decodes and what makes the whole file unreadable.
  void decodeStrictness_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");
    // Copies the fixture, applies one edit and dumps it, so each row differs from a decodable file
    // in exactly one place.
    auto with = [](auto change) {
      ordered_json j = statusFixture();
      change(j);
      return dump(j);
    };
    // Unit telemetry is optional: absent or null members still decode, and unit_charging is not
    // type-checked.
    QTest::newRow("telemetry absent") << with([](ordered_json& j) {
      j.erase("unit_battery");
      j.erase("unit_on_power");
      j.erase("unit_firmware");
      j.erase("unit_charging");
    }) << true;
    QTest::newRow("telemetry null") << with([](ordered_json& j) { j["unit_firmware"] = nullptr; }) << true;
    QTest::newRow("unit_charging of any type") << with([](ordered_json& j) { j["unit_charging"] = "x"; }) << true;
    QTest::newRow("extra members of the payload not read")
        << with([](ordered_json& j) { j["payload"].erase("xb"); j["payload"]["x"] = "?"; }) << true;
    // An integer member accepts a float with no fraction; 42.5 in the row below is rejected.
    QTest::newRow("integral float") << with([](ordered_json& j) { j["last_poll_unix"] = 12.0; }) << true;
    QTest::newRow("no mode") << with([](ordered_json& j) { j.erase("mode"); }) << false;
    QTest::newRow("no error text") << with([](ordered_json& j) { j.erase("codex_error"); }) << false;
    QTest::newRow("null error text") << with([](ordered_json& j) { j["ble_error"] = nullptr; }) << false;
    QTest::newRow("no version") << with([](ordered_json& j) { j.erase("version"); }) << false;
    QTest::newRow("payload member missing") << with([](ordered_json& j) { j["payload"].erase("cdok"); }) << false;
    QTest::newRow("payload status word missing") << with([](ordered_json& j) { j["payload"].erase("cst"); }) << false;
    QTest::newRow("no payload") << with([](ordered_json& j) { j.erase("payload"); }) << false;
    QTest::newRow("percent as text") << with([](ordered_json& j) { j["payload"]["s"] = "42"; }) << false;
    QTest::newRow("fractional percent") << with([](ordered_json& j) { j["payload"]["s"] = 42.5; }) << false;
    QTest::newRow("flag as number") << with([](ordered_json& j) { j["ble_connected"] = 1; }) << false;
    QTest::newRow("battery as text") << with([](ordered_json& j) { j["unit_battery"] = "80"; }) << false;
    QTest::newRow("firmware as number") << with([](ordered_json& j) { j["unit_firmware"] = 1; }) << false;
    // 2^64 − 1 does not fit a signed 64-bit value, so the whole file is rejected, not clamped.
    QTest::newRow("beyond 64 bits")
        << with([](ordered_json& j) { j["last_poll_unix"] = 18446744073709551615ull; }) << false;
    // Mimics a file read while it is still being written: the first 200 bytes of a valid dump.
    QTest::newRow("half written") << dump(statusFixture()).left(200) << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("array") << QByteArray("[]") << false;
    // Swaps text inside an otherwise valid dump for bytes that are not UTF-8.
    QTest::newRow("invalid UTF-8") << with([](ordered_json&) {}).replace("0.4.3", "\xff\xfe") << false;
    // 100000 unclosed brackets; decode is expected to return nothing rather than accept it.
    QTest::newRow("deep nesting") << QByteArray(100000, '[') << false;
    // Only white space may follow the object; a NUL or a second value makes the file unreadable.
    QTest::newRow("white space after the object") << dump(statusFixture()) + " \n" << true;
    QTest::newRow("NUL after the object") << dump(statusFixture()) + '\0' << false;
    QTest::newRow("NUL and more after the object") << dump(statusFixture()) + '\0' + "{}" << false;
    QTest::newRow("second value after the object") << dump(statusFixture()) + "{}" << false;
  }
  void decodeStrictness() {
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    QCOMPARE(DaemonStatus::decode(json).has_value(), decodes);
  }

  // The menu for each state of status.json: every row, in order.
  void menuRows_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("claude");
    QTest::addColumn<QStringList>("codex");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("signIn");
    // Stamps the poll time as now so that the age row reads "Updated 0s ago" (or 1s, which
    // menuRows allows).
    auto with = [](auto change) {
      ordered_json j = statusFixture();
      j["last_poll_unix"] = QDateTime::currentSecsSinceEpoch();
      change(j);
      return dump(j);
    };
    QTest::newRow("both with data")
        << with([](ordered_json&) {})
        << QStringList{"   Session 42%      Week 7%", "   Resets in: session 1h30m · week 2d"}
        << QStringList{"   Session 12%      Week 30%", "   Resets in: session 45m · week 1d1h"}
        << "●  Connected over Bluetooth" << "Reconnect Claude...";
    // A resets line is dropped only when both of its values are zero: the first service loses it,
    // while the second keeps it because cwr is 5, showing "now" for the zero session.
    QTest::newRow("no resets line at zero minutes")
        << with([](ordered_json& j) {
             j["payload"]["sr"] = 0;
             j["payload"]["wr"] = 0;
             j["payload"]["csr"] = 0;
             j["payload"]["cwr"] = 5;
           })
        << QStringList{"   Session 42%      Week 7%"}
        << QStringList{"   Session 12%      Week 30%", "   Resets in: session now · week 5m"}
        << "●  Connected over Bluetooth" << "Reconnect Claude...";
    // ok/cok false with the accounts still signed in gives the idle row; ble_connected false
    // switches the link row to searching.
    QTest::newRow("signed in without data")
        << with([](ordered_json& j) {
             j["payload"]["ok"] = false;
             j["payload"]["cok"] = false;
             j["ble_connected"] = false;
           })
        << QStringList{"   Signed in · idle"} << QStringList{"   Signed in · idle"} << "○  Searching for your unit…"
        << "Reconnect Claude...";
    // Signing out replaces the usage rows with sign-in hints and changes the action label, even
    // though usage data is present.
    QTest::newRow("signed out with data")
        << with([](ordered_json& j) {
             j["anthropic_signed_in"] = false;
             j["codex_signed_in"] = false;
           })
        << QStringList{"   Not signed in — choose Sign in to Claude"}
        << QStringList{"   Not signed in — sign in to Codex CLI"} << "●  Connected over Bluetooth"
        << "Sign in to Claude...";
    QTest::newRow("wifi transport still says Bluetooth")
        << with([](ordered_json& j) { j["mode"] = "wifi"; })
        << QStringList{"   Session 42%      Week 7%", "   Resets in: session 1h30m · week 2d"}
        << QStringList{"   Session 12%      Week 30%", "   Resets in: session 45m · week 1d1h"}
        << "●  Connected over Bluetooth" << "Reconnect Claude...";
    // Removing one required payload member makes decode fail, so the menu matches the no-file
    // case: "Starting…", sign-in labels and no age line.
    QTest::newRow("missing required member: no status")
        << with([](ordered_json& j) { j["payload"].erase("w"); })
        << QStringList{"   Not signed in — choose Sign in to Claude"}
        << QStringList{"   Not signed in — sign in to Codex CLI"} << "Starting…" << "Sign in to Claude...";
  }
  void menuRows() {
    QFETCH(QByteArray, json);
    QFETCH(QStringList, claude);
    QFETCH(QStringList, codex);
    QFETCH(QString, link);
    QFETCH(QString, signIn);
    // The row already holds bytes (some rows are not valid status), so it is written raw instead
    // of through writeStatus.
    home.write(home.supportFile("status.json"), json);
    // A new AppDelegate per row keeps menu state from leaking between rows.
    AppDelegate app;
    app.refresh();
    // Asks the decoder itself whether this row's file is valid, so the age row is expected exactly
    // when decoding succeeds.
    const bool hasStatus = DaemonStatus::decode(json).has_value();
    // Expected menu: header and link, then a heading, rows and action for each service, the
    // optional age line, then the fixed action block ending in Quit.
    QStringList want{"VOLKEN", link, "---", "Claude"};
    want << claude << signIn << "---" << "Codex" << codex << "---";
    if (hasStatus) want << "Updated 0s ago";
    want << "---" << "Check for Updates…" << "---" << "Connect Unit to Wi-Fi…" << "Switch Unit to Bluetooth"
         << "Confirmation Sounds" << "Open at Login" << "View Log" << "---" << "Quit VOLKEN";
    QStringList got = texts(app.menu());
    // The age may have ticked a second between writing and reading.
    if (hasStatus) got.replaceInStrings("Updated 1s ago", "Updated 0s ago");
    QCOMPARE(got, want);

    // Info rows are disabled, actions enabled.
    const QStringList actions{signIn, "Check for Updates…", "Connect Unit to Wi-Fi…", "Switch Unit to Bluetooth",
                              "Confirmation Sounds", "Open at Login", "View Log", "Quit VOLKEN"};
    // Each non-separator row must be enabled exactly when it is in the action list, so headings,
    // usage rows, the link row and the age row are disabled; QVERIFY2 reports the offending text.
    for (const Row& r : rows(app.menu())) {
      if (r.separator) continue;
      QVERIFY2(r.enabled == actions.contains(r.text), qPrintable(r.text));
    }
  }

  // With no status.json at all, only the first ten rows are pinned; the later rows are covered by
  // menuRows.
  void noStatusFile() {
    QFile::remove(home.supportFile("status.json"));
    AppDelegate app;
    app.refresh();
    QStringList got = texts(app.menu());
    QCOMPARE(got.mid(0, 10), (QStringList{"VOLKEN", "Starting…", "---", "Claude",
                                          "   Not signed in — choose Sign in to Claude", "Sign in to Claude...", "---",
                                          "Codex", "   Not signed in — sign in to Codex CLI", "---"}));
    // Joins all rows so the check fails if any row carries an age, whatever its position.
    QVERIFY(!got.join("|").contains("Updated"));
  }

  void dataAge() {
    ordered_json j = statusFixture();
    // A poll time in the future is shown as zero seconds, never as a negative age.
    j["last_poll_unix"] = QDateTime::currentSecsSinceEpoch() + 3600;  // in the future
    writeStatus(j);
    AppDelegate app;
    app.refresh();
    QVERIFY(item(app.menu(), "Updated 0s ago"));

    j["last_poll_unix"] = QDateTime::currentSecsSinceEpoch() - 75;
    writeStatus(j);
    app.refresh();
    // 75 s back may read 76 s if the clock ticks between the write and the refresh.
    QVERIFY(item(app.menu(), "Updated 75s ago") || item(app.menu(), "Updated 76s ago"));

    // now minus int64 min would overflow; the expected row shows the age clamped to qint64 max.
    j["last_poll_unix"] = std::numeric_limits<int64_t>::min();  // must not overflow
    writeStatus(j);
    app.refresh();
    QVERIFY(item(app.menu(), QString("Updated %1s ago").arg(std::numeric_limits<qint64>::max())));
  }

  void checkMarksShortcutAndUpdateLine() {
    // With no stored preferences, sounds show as on and open-at-login as off.
    home.clearDefaults();
    writeStatus(statusFixture());
    AppDelegate app;
    app.refresh();
    QAction* sounds = item(app.menu(), "Confirmation Sounds");
    QVERIFY(sounds && sounds->isCheckable() && sounds->isChecked());  // absent = on
    QAction* login = item(app.menu(), "Open at Login");
    QVERIFY(login && login->isCheckable() && !login->isChecked());
    // Quit carries Ctrl+Q; View Log is a plain action, not a toggle.
    QCOMPARE(item(app.menu(), "Quit VOLKEN")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    QCOMPARE(item(app.menu(), "View Log")->isCheckable(), false);

    // The update line: absent while idle, enabled only while an update is
    // available, right above "Check for Updates…".
    QCOMPARE(texts(app.menu()).at(texts(app.menu()).indexOf("Check for Updates…") - 1), QString("---"));
    // A manifest whose app version 99.0.0 is above any running version, so the available state
    // yields the app line.
    UpdateController::Manifest m;
    m.app = {"99.0.0", "http://127.0.0.1:9/VOLKEN.zip"};
    m.firmware = {"9.0.0", "http://127.0.0.1:9/fw.bin", "00"};
    // Setting the state alone is not checked; the menu shows the line only after the next refresh
    // rebuilds it.
    app.updates()->setState(UpdateController::State::available(m));
    app.refresh();
    const QString line = "Update available — VOLKEN 99.0.0";
    QAction* u = item(app.menu(), line);
    QVERIFY(u && u->isEnabled());
    // The update line must sit directly above "Check for Updates…", taking the place where a
    // separator sits when idle.
    QCOMPARE(texts(app.menu()).indexOf(line) + 1, texts(app.menu()).indexOf("Check for Updates…"));
    // While firmware is being installed the line shows the target version and is disabled.
    app.updates()->setState(UpdateController::State::updatingFirmware("9.0.0"));
    app.refresh();
    u = item(app.menu(), "Updating gauge to 9.0.0…");
    QVERIFY(u && !u->isEnabled());
    // Leaves the controller idle before the app is destroyed.
    app.updates()->setState(UpdateController::State::idle());
  }

  void refreshRunsTheUpdateCheck() {
    writeStatus(statusFixture());
    AppDelegate app;
    // No check has happened before the first refresh; refresh itself starts the update check,
    // which sets lastCheck.
    QVERIFY(!app.updates()->lastCheck().isValid());
    app.refresh();
    QVERIFY(app.updates()->lastCheck().isValid());
  }

  // Start-up with a bundle that has no engine: the tray item, its tooltip,
  // one log line, and the sign-in step only with its argument.
  void startUp() {
    // The bundle has only Contents/MacOS, so the engine helper under Contents/Helpers is absent
    // and start-up has to log that.
    QTemporaryDir bundleDir;
    const QString bundle = bundleDir.filePath("VOLKEN.app");
    QDir().mkpath(bundle + "/Contents/MacOS");
    QStringList lines;
    // The observer captures lines by reference; it is cleared at the end of the slot so no later
    // log call reaches the destroyed list.
    SystemLog::setObserver([&](const QString& l) { lines << l; });

    ordered_json j = statusFixture();
    // Disconnected at start so the tooltip reads "Searching…"; set to connected later to see the
    // timer pick up the change.
    j["ble_connected"] = false;
    writeStatus(j);
    // Left by an app update; read and deleted 3.0 s after start-up.
    const QString manifest = home.supportFile("update-manifest.json");
    home.write(manifest, "{\"app\":{\"version\":\"1.0.0\",\"url\":\"http://127.0.0.1:9/a.zip\"},"
                         "\"firmware\":{\"version\":\"1.0.0\",\"url\":\"http://127.0.0.1:9/f.bin\",\"md5\":\"0\"}}");
    {
      ScriptedAlertPresenter script;
      QElapsedTimer t;
      qint64 signInAt = -1;
      // Records when the first alert appears, measured from just before launch, and dismisses it
      // with Cancel.
      script.answer([&](Alert& a) {
        signInAt = t.elapsed();
        return static_cast<int>(a.buttonTitles().indexOf("Cancel"));
      });
      AppDelegate app(bundle);
      t.start();
      // The bare argument "claude-sign-in" asks for the sign-in prompt; the second block shows
      // that the dashed form does not.
      app.applicationDidFinishLaunching({"VOLKEN", "claude-sign-in"});
      QVERIFY(app.statusItem());
      QCOMPARE(app.statusItem()->contextMenu(), app.menu());
      QCOMPARE(app.statusItem()->toolTip(), QString("Searching for your VOLKEN unit"));
      QTRY_VERIFY_WITH_TIMEOUT(signInAt >= 0, 2000);
      // The prompt is delayed: it must arrive at least 690 ms and less than 1200 ms after launch.
      QVERIFY2(signInAt >= 690 && signInAt < 1200, qPrintable(QString::number(signInAt)));
      QCOMPARE(script.shown()[0].message, QString("Sign in to Claude"));

      // At 2.5 s the manifest must still exist, and it must disappear within the next 1.5 s but
      // not before 3 s.
      QTest::qWait(int(2500 - t.elapsed()));
      QVERIFY(QFile::exists(manifest));
      QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(manifest), 1500);
      QVERIFY(t.elapsed() >= 3000);

      j["ble_connected"] = true;
      writeStatus(j);
      // The spy is created after the new file is written, so the signal it waits for comes from
      // the next 2 s refresh tick.
      QSignalSpy refreshed(&app, &AppDelegate::refreshed);
      QVERIFY(refreshed.wait(2500));  // the 2 s timer
      QCOMPARE(app.statusItem()->toolTip(), QString("Connected to your VOLKEN unit"));
      QVERIFY(item(app.menu(), "●  Connected over Bluetooth"));
      // Lets the app run its termination step while the presenter and the app are still alive,
      // before leaving the scope.
      app.applicationWillTerminate();
    }
    // The app ran through several refreshes, yet the missing helper is logged once.
    QCOMPARE(lines.filter("engine helper missing at").size(), 1);
    QCOMPARE(lines.filter("engine helper missing at").first(),
             "VOLKEN: engine helper missing at " + bundle + "/Contents/Helpers/zentrakeep");
    {
      ScriptedAlertPresenter script;
      script.answerButton("Cancel");
      AppDelegate app(bundle);
      app.applicationDidFinishLaunching({"VOLKEN", "--claude-sign-in"});
      // Waits past the window in which the first launch showed its prompt.
      QTest::qWait(1200);
      QCOMPARE(script.shown().size(), size_t(0));  // no sign-in without the argument
      // The fixture is signed in, so the action is labelled as a reconnect; triggering it shows
      // the same sign-in alert by hand.
      item(app.menu(), "Reconnect Claude...")->trigger();
      QCOMPARE(script.shown().size(), size_t(1));
      QCOMPARE(script.shown()[0].message, QString("Sign in to Claude"));
    }
    SystemLog::setObserver({});
  }
};

QTEST_MAIN(TestStatusMenu)
#include "tst_status_menu.moc"
