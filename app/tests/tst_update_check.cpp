// The manifest check against a local update server: when it is due, what an
// answer does to the state.
#include <QJsonArray>

#include "update_fixture.h"

using State = UpdateController::State;
using namespace fixture;

// srv serves the update manifest locally; each slot builds its own Updater, so only the server's
// routes carry over between slots.
class TestUpdateCheck : public QObject {
  Q_OBJECT

  UpdateServer srv;

  // Replaces every route with a single GET of update.json; the answer's keys (json, status, body,
  // delay, close, no_length) pass through unchanged.
  void serve(const QJsonObject& answer) {
    QJsonObject route = answer;
    route["method"] = "GET";
    route["path"] = "/updates/update.json";
    srv.setRoutes(QJsonArray{route});
  }
  // Runs one check and waits until its answer has been handled.
  static bool checkAndWait(Updater& u, const std::optional<QString>& unit, bool force) {
    // The spy exists before checkIfDue, so an answer handled right away is still recorded; false
    // means nothing was handled within 10 s.
    QSignalSpy handled(u.c.get(), &UpdateController::manifestHandled);
    u.c->checkIfDue(unit, force);
    return handled.wait(10000);
  }

 private slots:
  // Runs before each slot and points the controller at this server through the environment.
  void init() { qputenv("VOLKEN_UPDATE_URL", QByteArray::fromStdString(srv.server->url())); }

  // The schedule uses the Updater's own clock, so exact boundaries can be tested without waiting.
  void dueRulesOnTheClock() {
    serve({{"json", manifestJson("1.2", "2.0")}});
    Updater u;
    QSignalSpy requests(u.c.get(), &UpdateController::manifestRequested);
    QVERIFY(checkAndWait(u, std::nullopt, false));  // the first refresh checks at once
    QCOMPARE(u.c->lastCheck(), u.clock.now());
    // Right after a check, an unforced call is not due; at exactly 21600 s it is still not due,
    // and 0.001 s later it is.
    u.c->checkIfDue(std::nullopt, false);
    u.clock.advance(21600.0);
    u.c->checkIfDue(std::nullopt, false);  // exactly six hours: not yet due
    QCOMPARE(requests.count(), 1);
    u.clock.advance(0.001);
    QVERIFY(checkAndWait(u, std::nullopt, false));
    QCOMPARE(requests.count(), 2);
    // force skips the six-hour rule but, as the next slot shows, not a running update.
    QVERIFY(checkAndWait(u, std::nullopt, true));  // forced: whenever no update runs
    QCOMPARE(requests.count(), 3);
    QCOMPARE(srv.paths().mid(srv.paths().size() - 3),
             QStringList({"/updates/update.json", "/updates/update.json", "/updates/update.json"}));
  }

  void noCheckWhileAnUpdateRuns() {
    serve({{"json", manifestJson("1.3", "2.0")}});
    Updater u;
    QSignalSpy requests(u.c.get(), &UpdateController::manifestRequested);
    // Neither kind of running update lets a check through, forced or not; the request count stays
    // at zero.
    for (const State& s : {State::updatingApp(), State::updatingFirmware("2.1")}) {
      u.c->setState(s);
      u.c->checkIfDue(QStringLiteral("1.0"), true);
      u.c->checkIfDue(QStringLiteral("1.0"), false);
    }
    QCOMPARE(requests.count(), 0);
    // A failed state does not block, with or without force; each successful answer replaces it
    // with available.
    u.c->setState(State::failed("unzip failed"));
    QVERIFY(checkAndWait(u, std::nullopt, false));
    u.c->setState(State::failed("unzip failed"));
    QVERIFY(checkAndWait(u, std::nullopt, true));
    QCOMPARE(requests.count(), 2);
    QCOMPARE(u.c->state().kind, State::Kind::available);
  }

  void answerSetsTheState_data() {
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("firmware");
    // "-" passes no unit version at all, while "" passes an empty one; the two give different
    // lines.
    QTest::addColumn<QString>("unit");  // "-" for no unit firmware
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("line");
    QTest::newRow("newer app") << "1.3" << "2.0" << "-" << 200 << QString::fromUtf8("Update available — VOLKEN 1.3");
    // When both are newer, only the app update is offered.
    QTest::newRow("newer app and firmware offers the app")
        << "1.3" << "2.1" << "2.0" << 200 << QString::fromUtf8("Update available — VOLKEN 1.3");
    QTest::newRow("newer firmware") << "1.2" << "2.1" << "2.0" << 200
                                    << QString::fromUtf8("Gauge update available — firmware 2.1");
    // Newer firmware is offered only when a unit version is passed, even an empty one.
    QTest::newRow("firmware, no unit version") << "1.2" << "2.1" << "-" << 200 << "";
    QTest::newRow("unit reports no version") << "1.2" << "2.1" << "" << 200
                                             << QString::fromUtf8("Gauge update available — firmware 2.1");
    QTest::newRow("nothing newer") << "1.2.0" << "2.0" << "2.0" << 200 << "";
    // The HTTP status is not checked: a manifest body that decodes is used even with a 500.
    QTest::newRow("body of a 500 still counts") << "1.3" << "2.0" << "-" << 500
                                                << QString::fromUtf8("Update available — VOLKEN 1.3");
  }
  void answerSetsTheState() {
    QFETCH(QString, app);
    QFETCH(QString, firmware);
    QFETCH(QString, unit);
    QFETCH(int, status);
    QFETCH(QString, line);
    serve({{"status", status}, {"json", manifestJson(app, firmware)}});
    Updater u;
    // Starts from failed to show that a usable answer replaces any earlier state, including with
    // idle (empty line).
    u.c->setState(State::failed("x"));  // the answer replaces any state
    QVERIFY(checkAndWait(u, unit == "-" ? std::nullopt : std::optional<QString>(unit), false));
    QCOMPARE(u.c->menuLine().value_or(QString()), line);
  }

  void unusableAnswersLeaveTheState() {
    Updater u;
    // Starts from an available 1.9 update so that any change by a bad answer would show in
    // menuLine.
    u.c->setState(State::available(*UpdateController::Manifest::decode(
        QJsonDocument(manifestJson("1.9", "2.0")).toJson())));
    const QJsonObject bad = manifestJson("1.3", "2.0");
    QJsonObject numeric = bad;
    numeric["app"] = QJsonObject{{"version", 1.3}, {"url", "u"}};
    // A 502 HTML page, a numeric version and a closed connection each complete the check without a
    // state change.
    for (const QJsonObject& answer : {QJsonObject{{"status", 502}, {"body", "<html>Bad Gateway</html>"}},
                                      QJsonObject{{"json", numeric}}, QJsonObject{{"close", true}}}) {
      serve(answer);
      // changes counts onChange calls; it must not move for an unusable answer.
      const int before = u.changes;
      QVERIFY(checkAndWait(u, QStringLiteral("1.0"), true));
      QCOMPARE(u.changes, before);
      QCOMPARE(u.c->menuLine().value_or(QString()), QString::fromUtf8("Update available — VOLKEN 1.9"));
    }
  }

  // A manifest past 1 MiB is dropped like any unusable answer, whether the
  // server announces its length or not; one within the bound is taken.
  void oversizedManifestIsDropped_data() {
    QTest::addColumn<int>("notes");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<bool>("taken");
    // Notes of cap characters push the whole manifest past the bound; cap − 1024 leaves room for
    // the other members.
    const int cap = static_cast<int>(UpdateController::kMaxManifestBytes);
    QTest::newRow("within, announced") << cap - 1024 << true << true;
    QTest::newRow("past, announced") << cap << true << false;
    QTest::newRow("within, unannounced") << cap - 1024 << false << true;
    QTest::newRow("past, unannounced") << cap << false << false;
  }
  void oversizedManifestIsDropped() {
    QFETCH(int, notes);
    QFETCH(bool, announced);
    QFETCH(bool, taken);
    QJsonObject m = manifestJson("1.3", "2.0");
    m["notes"] = QString(notes, 'n');
    // no_length makes the server omit the length, so the bound must also hold while the body is
    // being read.
    serve({{"json", m}, {"no_length", !announced}});
    Updater u;
    QVERIFY(checkAndWait(u, std::nullopt, false));
    QCOMPARE(u.c->state().kind, taken ? State::Kind::available : State::Kind::idle);
    // Exactly one change when the manifest is taken; none when it is dropped and the state stays
    // idle.
    QCOMPARE(u.changes, taken ? 1 : 0);
  }

  void controllerGoneDropsTheAnswer() {
    // The answer is delayed 0.3 s, and the controller is destroyed before it arrives.
    serve({{"delay", 0.3}, {"json", manifestJson("1.3", "2.0")}});
    auto u = std::make_unique<Updater>();
    u->c->checkIfDue(std::nullopt, true);
    u->c.reset();
    // 600 ms is twice the server delay, enough for the late answer to arrive and be dropped.
    QTest::qWait(600);  // the late answer must find nothing to touch
    QCOMPARE(u->changes, 0);
  }
};

QTEST_MAIN(TestUpdateCheck)
#include "tst_update_check.moc"
