// The installer on a real X server (a private Xvfb) with real pointer and
// key events from xdotool: Escape and the close button end the program, the
// drag strip moves the window without the page ever seeing the press, the
// close glyph lights up under the pointer, and Ctrl+V pastes into the page.

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "InstallerFixture.h"

namespace {

QProcess* gXvfb = nullptr;

// Runs xdotool with `args` while this program's event loop keeps going.
QString xdotool(const QStringList& args, int timeoutMs = 60000) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  if (!p.waitForStarted(5000)) return QStringLiteral("!failed to start");
  if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, timeoutMs)) {
    p.kill();
    p.waitForFinished();
  }
  const QString err = QString::fromUtf8(p.readAllStandardError()).trimmed();
  if (!err.isEmpty()) std::printf("xdotool %s: %s\n", qPrintable(args.join(' ')), qPrintable(err));
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QPoint centerOf(QWidget* w) { return w->mapToGlobal(w->rect().center()); }

}  // namespace

class InstallerX11Test : public QObject {
  Q_OBJECT
  std::unique_ptr<InstallerFixture> f_;
  std::unique_ptr<AppDelegate> d_;

  struct Shown {
    QString id;
    QPoint origin;
  };
  // Starts the real program and waits for its 720 × 520 window. Windows come
  // and go while Qt and Chromium start, so each candidate is checked.
  Shown startProgram(QProcess& p, InstallerFixture& f) {
    // The fixture's session, on this program's X server.
    f.session.set("DISPLAY", qEnvironmentVariable("DISPLAY").toStdString());
    QProcessEnvironment env = f.programEnvironment();
    env.insert("VOLKEN_SYSTEM_APPLICATIONS_DIR", f.env.systemApplicationsDir);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral(VOLKEN_INSTALLER_BIN), {});
    if (!p.waitForStarted(10000)) return {};
    while (t.elapsed() < 60000 && p.state() == QProcess::Running) {
      const Shown w = findWindow(p);
      if (!w.id.isEmpty()) {
        std::printf("window of the program shown %lld ms after its start\n", static_cast<long long>(t.elapsed()));
        return w;
      }
      QTest::qWait(100);
    }
    return {};
  }
  // The program's visible 720 × 520 window, if it has one now.
  Shown findWindow(QProcess& p) {
    const QString ids = xdotool({"search", "--onlyvisible", "--pid", QString::number(p.processId()), "--name",
                                 "^Volken Installer$"}, 5000);
    for (const QString& id : ids.split('\n', Qt::SkipEmptyParts)) {
      QMap<QString, int> g;
      for (const QString& line : xdotool({"getwindowgeometry", "--shell", id}, 5000).split('\n'))
        g[line.section('=', 0, 0)] = line.section('=', 1).toInt();
      if (g.value("WIDTH") == 720 && g.value("HEIGHT") == 520) return {id, QPoint(g.value("X"), g.value("Y"))};
    }
    return {};
  }

 private slots:
  void initTestCase() {
    QVERIFY2(gXvfb != nullptr, "no X server");
    f_ = std::make_unique<InstallerFixture>();
    d_ = std::make_unique<AppDelegate>(f_->env, f_->services());
    QElapsedTimer t;
    t.start();
    QVERIFY(launchAndWait(*d_));
    std::printf("page connected %lld ms after launch\n", static_cast<long long>(t.elapsed()));
    QVERIFY(QTest::qWaitForWindowExposed(d_->window));
  }
  void cleanupTestCase() { d_.reset(); }
  void cleanup() { d_->window->show(); }

  // The window of this process stays out of the way of the program's.
  void init() { d_->window->setVisible(!QByteArray(QTest::currentTestFunction()).startsWith("program")); }

  void programEndsOnEscape() {
    InstallerFixture f(false);
    QProcess p;
    Shown w = startProgram(p, f);
    QVERIFY(!w.id.isEmpty());
    // Chromium can replace the first mapped window while the page starts: a
    // key sent to the old one is lost, so the window is looked up again and
    // Escape repeated until the program ends.
    QElapsedTimer t;
    t.start();
    while (p.state() != QProcess::NotRunning && t.elapsed() < 20000) {
      if (w.id.isEmpty()) w = findWindow(p);
      if (!w.id.isEmpty()) {
        xdotool({"mousemove", QString::number(w.origin.x() + 360), QString::number(w.origin.y() + 300)});
        xdotool({"windowfocus", "--sync", w.id}, 5000);
        xdotool({"key", "Escape"});
      }
      (void)QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 1000);
      w = {};
    }
    QCOMPARE(p.state(), QProcess::NotRunning);
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
  }

  void programEndsOnTheCloseButton() {
    InstallerFixture f(false);
    QProcess p;
    const Shown w = startProgram(p, f);
    QVERIFY(!w.id.isEmpty());
    // The window can be mapped before its page has drawn the close button:
    // a click that comes too early is lost, so it is repeated until the end.
    const QStringList click = {"mousemove", QString::number(w.origin.x() + 24), QString::number(w.origin.y() + 24),
                               "click", "1"};
    QElapsedTimer t;
    t.start();
    while (p.state() != QProcess::NotRunning && t.elapsed() < 20000) {
      xdotool(click);
      (void)QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 1000);
    }
    QCOMPARE(p.state(), QProcess::NotRunning);
    QCOMPARE(p.exitCode(), 0);
  }

  void dragStripMovesTheWindowAndThePageSeesNoPress() {
    AppDelegate& d = *d_;
    evalSync(d.webView,
             "window.__downs = []; document.addEventListener('mousedown', function (e) {"
             " window.__downs.push(e.clientY); }, true); true");
    const QPoint start = d.window->pos();
    const QPoint grab = d.window->mapToGlobal(QPoint(360, 27));
    xdotool({"mousemove", QString::number(grab.x()), QString::number(grab.y()), "mousedown", "1", "sleep", "0.2",
             "mousemove", QString::number(grab.x() + 50), QString::number(grab.y() + 20), "sleep", "0.2",
             "mousemove", QString::number(grab.x() + 100), QString::number(grab.y() + 50), "sleep", "0.2",
             "mouseup", "1"});
    QTRY_COMPARE(d.window->pos(), start + QPoint(100, 50));
    QCOMPARE(evalSync(d.webView, "window.__downs.length").toInt(), 0);
    // Below the band the page gets its presses.
    const QPoint below = d.window->mapToGlobal(QPoint(360, 300));
    xdotool({"mousemove", QString::number(below.x()), QString::number(below.y()), "click", "1"});
    QVERIFY(waitForPage(d.webView, "window.__downs.length === 1"));
    QCOMPARE(evalSync(d.webView, "window.__downs[0]").toInt(), 300);
    QCOMPARE(f_->terminations, 0);
  }

  void closeGlyphLightsUpUnderThePointer() {
    CloseButton* b = d_->closeButton();
    const QPoint away = d_->window->mapToGlobal(QPoint(360, 300));
    xdotool({"mousemove", QString::number(away.x()), QString::number(away.y())});
    QTRY_VERIFY(!b->hot);
    QCOMPARE(b->strokeColor().alphaF(), 0.65f);
    const QPoint c = centerOf(b);
    xdotool({"mousemove", QString::number(c.x()), QString::number(c.y())});
    QTRY_VERIFY(b->hot);
    QCOMPARE(b->strokeColor().alphaF(), 1.0f);
    QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
    xdotool({"mousemove", QString::number(away.x()), QString::number(away.y())});
    QTRY_VERIFY(!b->hot);
    QCOMPARE(f_->terminations, 0);  // hovering is not pressing
  }

  void pasteIntoTheCodeFieldAndEscapeFromIt() {
    AppDelegate& d = *d_;
    evalSync(d.webView, "document.getElementById('claude-open-button').click()");
    QVERIFY(waitForPage(d.webView, "document.body.getAttribute('data-step') === 'paste'"));
    const QVariantList r = evalSync(d.webView,
                                    "(function(){var b=document.getElementById('code-field').getBoundingClientRect();"
                                    "return [b.left + b.width/2, b.top + b.height/2];})()")
                               .toList();
    QCOMPARE(r.size(), 2);
    const QPoint field = d.window->mapToGlobal(QPoint(r[0].toInt(), r[1].toInt()));
    xdotool({"mousemove", QString::number(field.x()), QString::number(field.y()), "click", "1"});
    QVERIFY(waitForPage(d.webView, "document.activeElement && document.activeElement.id === 'code-field'"));
    QGuiApplication::clipboard()->setText(QStringLiteral("pasted-code#state"));
    xdotool({"key", "ctrl+v"});
    QVERIFY(waitForPage(d.webView, "document.getElementById('code-field').value === 'pasted-code#state'"));
    xdotool({"type", "x"});  // other keys reach the page
    QVERIFY(waitForPage(d.webView, "document.getElementById('code-field').value === 'pasted-code#statex'"));
    QCOMPARE(f_->terminations, 0);
    xdotool({"key", "ctrl+q"});  // "Quit VOLKEN Installer"
    QTRY_COMPARE(f_->terminations, 1);
    xdotool({"key", "Escape"});
    QTRY_COMPARE(f_->terminations, 2);
  }
};

int main(int argc, char** argv) {
  // A private X server for this program and the installers it starts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QProcess xvfb;
  xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  QByteArray display;
  if (xvfb.waitForStarted(10000)) {
    QElapsedTimer t;
    t.start();
    while (!display.contains('\n') && t.elapsed() < 20000) {
      xvfb.waitForReadyRead(500);
      display += xvfb.readAllStandardOutput();
    }
  }
  display = display.trimmed();
  if (!display.isEmpty()) {
    gXvfb = &xvfb;
    qputenv("DISPLAY", ":" + display);
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  int rc = 1;
  {
    QApplication app(argc, argv);
    InstallerX11Test t;
    rc = QTest::qExec(&t, argc, argv);
  }
  xvfb.terminate();
  xvfb.waitForFinished(5000);
  return rc;
}

#include "tst_InstallerX11.moc"
