// The status card: queue order and hold times, fades, the progress bar and
// the failure message, on a hand-driven clock.
#include <QGuiApplication>
#include <QScreen>

#include "update_fixture.h"

using State = UpdateController::State;
using namespace fixture;

class TestStatusCard : public QObject {
  Q_OBJECT
 private slots:
  void queueHoldsEachMessageThreeSeconds() {
    Updater u;
    u.c->enqueueStatus("one", std::nullopt);
    u.c->enqueueStatus("two", std::nullopt);
    u.c->enqueueStatus("three", std::nullopt);
    QCOMPARE(u.c->displayedText(), QString("one"));  // at once: no card was shown
    u.clock.advance(3.04);
    QCOMPARE(u.c->displayedText(), QString("one"));
    u.clock.advance(0.01);
    QCOMPARE(u.c->displayedText(), QString("two"));
    u.clock.advance(3.04);
    QCOMPARE(u.c->displayedText(), QString("two"));
    u.clock.advance(0.01);
    QCOMPARE(u.c->displayedText(), QString("three"));
    QVERIFY(u.c->pendingStatuses().empty());

    // Queued 1 s after the last swap: shown 2.05 s later.
    u.clock.advance(1.0);
    u.c->enqueueStatus("four", std::nullopt);
    u.clock.advance(2.04);
    QCOMPARE(u.c->displayedText(), QString("three"));
    u.clock.advance(0.01);
    QCOMPARE(u.c->displayedText(), QString("four"));
    // Queued 3 s or more after the last swap: at once.
    u.clock.advance(3.0);
    u.c->enqueueStatus("five", std::nullopt);
    QCOMPARE(u.c->displayedText(), QString("five"));
  }

  void fadesAndTheGeneration() {
    Updater u;
    u.c->enqueueStatus("fading", 1.0);
    QVERIFY(u.c->statusPanel() != nullptr);
    QVERIFY(u.c->statusPanel()->isVisible());
    u.clock.advance(1.0);
    QVERIFY(u.c->statusPanel() != nullptr);  // fading out now
    u.clock.advance(0.8);
    QVERIFY(u.c->statusPanel() == nullptr);
    // Gone: the next message shows at once, though the last swap was 1.8 s ago.
    u.c->enqueueStatus("next", 8.0);
    QCOMPARE(u.c->displayedText(), QString("next"));
    // A direct display 5 s later without a fade keeps the card: the old
    // fade finds a newer generation.
    u.clock.advance(5.0);
    u.c->displayStatus("direct", std::nullopt, std::nullopt);
    u.clock.advance(10.0);
    QVERIFY(u.c->statusPanel() != nullptr);
    QCOMPARE(u.c->displayedText(), QString("direct"));
  }

  void repeatedMessageDoesNotPileUp() {
    Updater u;
    u.c->enqueueStatus("first", std::nullopt);
    for (int i = 0; i < 20; ++i) u.c->enqueueStatus("plug in", std::nullopt);
    QCOMPARE(u.c->pendingStatuses().size(), size_t(1));
    u.c->enqueueStatus("other", std::nullopt);
    u.c->enqueueStatus("plug in", std::nullopt);
    QCOMPARE(u.c->pendingStatuses().size(), size_t(3));  // distinct messages all wait their turn
  }

  void layoutAndProgressBar_data() {
    QTest::addColumn<double>("progress");
    QTest::addColumn<int>("fill");
    QTest::addColumn<bool>("sweeping");
    QTest::newRow("half") << 0.5 << 122 << false;
    QTest::newRow("zero") << 0.0 << 4 << false;
    QTest::newRow("over one") << 1.7 << 244 << false;
    QTest::newRow("unknown") << -1.0 << 68 << true;  // 244 * 0.28 = 68.32
  }
  void layoutAndProgressBar() {
    QFETCH(double, progress);
    QFETCH(int, fill);
    QFETCH(bool, sweeping);
    Updater u;
    u.c->displayStatus("Short", std::nullopt, progress);
    auto* panel = u.c->statusPanel();
    QVERIFY(panel);
    QCOMPARE(panel->width(), 280);  // a progress card is at least 280 wide
    const int H = panel->height();
    QCOMPARE(H, statuscard::measureMessage("Short").height() + 50 + 14);
    QCOMPARE(panel->barTrack()->geometry(), QRect(18, H - 18, 244, 4));
    QCOMPARE(panel->barFill()->width(), fill);
    QVERIFY(panel->barFill()->isVisibleTo(panel));
    QCOMPARE(panel->sweep() != nullptr, sweeping);
    QCOMPARE(panel->dot()->geometry(), QRect(18, 19, 7, 7));
    QCOMPARE(panel->header()->geometry(), QRect(32, 16, 100, 13));
    QCOMPARE(panel->label()->geometry().topLeft(), QPoint(18, 36));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(panel->geometry().topRight(), QPoint(screen.right() - 16, screen.top() + 12));

    // An unknown amount again keeps the running sweep; no progress hides the bar.
    auto* sweep = panel->sweep();
    u.c->displayStatus("Short", std::nullopt, progress);
    QCOMPARE(panel->sweep(), sweep);
    u.c->displayStatus("Short", std::nullopt, std::nullopt);
    QVERIFY(!panel->barFill()->isVisibleTo(panel));
    QVERIFY(!panel->barTrack()->isVisibleTo(panel));
    QVERIFY(panel->sweep() == nullptr);
    QCOMPARE(panel->height(), H - 14);
  }

  void longMessagesWrap() {
    Updater u;
    const QString longText = QString("Updating your gauge to 2.1 — keep it powered on. ").repeated(6);
    u.c->displayStatus(longText, std::nullopt, std::nullopt);
    QCOMPARE(u.c->statusPanel()->width(), 456);
    QVERIFY(u.c->statusPanel()->label()->width() <= 420);
    QVERIFY(u.c->statusPanel()->height() > statuscard::measureMessage("x").height() * 3);
  }

  void failShowsTheReasonAndReturnsToIdle() {
    Updater u;
    u.defs.setString("update.pendingFirmware", "2.1");
    u.c->fail("unzip failed");
    QCOMPARE(u.c->state().kind, State::Kind::failed);
    QCOMPARE(u.changes, 1);
    QVERIFY(!u.defs.contains("update.pendingFirmware"));
    QCOMPARE(u.c->displayedText(),
             QString::fromUtf8("Update failed — unzip failed. Nothing was changed; try again anytime."));
    u.clock.advance(8.0 + 0.8);
    QVERIFY(u.c->statusPanel() == nullptr);
    u.clock.advance(30.0 - 8.8 - 0.01);
    QCOMPARE(u.c->state().kind, State::Kind::failed);
    u.clock.advance(0.01);
    QCOMPARE(u.c->state().kind, State::Kind::idle);
    QCOMPARE(u.changes, 2);

    // A state that changed meanwhile is left alone.
    u.c->fail("download error");
    u.c->setState(State::updatingApp());
    u.clock.advance(31.0);
    QCOMPARE(u.c->state().kind, State::Kind::updatingApp);
  }

  void goneControllerLeavesDelayedStepsHarmless() {
    auto u = std::make_unique<Updater>();
    u->c->enqueueStatus("a", 2.0);
    u->c->enqueueStatus("b", 2.0);
    u->c->fail("x");
    u->c.reset();
    u->clock.advance(60.0);  // would crash on a dangling controller
    QCOMPARE(u->changes, 1);
  }
};

QTEST_MAIN(TestStatusCard)
#include "tst_status_card.moc"
