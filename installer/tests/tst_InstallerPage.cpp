// The real page in the real window, offscreen: each message the page posts
// reaches its action, unknown names go nowhere, and the app's calls into the
// page arrive with their text intact.

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "InstallerFixture.h"
#include "PageBridge.h"

// Drives the installer page offscreen. Tests that only reset or read state share the window built
// in initTestCase. Tests that count opened URLs, terminations or launches build their own fixture
// and delegate, so earlier clicks never show up in their counts.
class InstallerPageTest : public QObject {
  Q_OBJECT
  std::unique_ptr<InstallerFixture> f_;
  // Built from f_'s env and services, so it must be destroyed before f_; cleanupTestCase resets it
  // first for that reason.
  std::unique_ptr<AppDelegate> d_;

 private slots:
  // One window for the tests that need no fresh run of the installer.
  void initTestCase() {
    f_ = std::make_unique<InstallerFixture>();
    d_ = std::make_unique<AppDelegate>(f_->env, f_->services());
    // Every shared test evaluates script in d_->webView, so the page must have connected before
    // any of them runs.
    QVERIFY(launchAndWait(*d_));
  }
  void cleanupTestCase() {
    d_.reset();
    f_.reset();
  }

  void messagesReachTheirActions() {
    InstallerFixture f;
    AppDelegate d(f.env, f.services());
    QVERIFY(launchAndWait(d));
    // Clicks go through the DOM, so each button's own handler posts its message, not a direct post
    // to the bridge.
    auto click = [&](const char* id) { evalSync(d.webView, QStringLiteral("document.getElementById('%1').click()").arg(id)); };

    click("codex-button");
    // Messages reach the delegate asynchronously, so counts are polled with QTRY rather than
    // checked at once.
    QTRY_COMPARE(f.opened.size(), size_t(1));
    QCOMPARE(f.opened[0], QUrl(QStringLiteral("https://openai.com/codex/")));

    click("claude-open-button");
    QTRY_COMPARE(f.opened.size(), size_t(2));
    QVERIFY(d.claudeAuth.flow.has_value());
    // The URL opened must be the one held by the pending flow: claudeOpen both starts a flow and
    // opens that flow's authorize URL.
    QCOMPARE(f.opened[1], d.claudeAuth.flow->authorizeURL);
    QCOMPARE(f.opened[1].path(), QStringLiteral("/cai/oauth/authorize"));

    click("back-button");  // claudeCancel
    QTRY_VERIFY(!d.claudeAuth.flow.has_value());

    click("skip-button");  // proceed, before any install: nothing to open
    click("close-button");  // close, no install: quits without opening
    // One termination and an empty launches list show that neither proceed nor close opened
    // anything before an install.
    QTRY_COMPARE(f.terminations, 1);
    QVERIFY(f.launches.empty());
  }

  void unknownNamesGoNowhere() {
    InstallerFixture f;
    AppDelegate d(f.env, f.services());
    QVERIFY(launchAndWait(d));
    // The exact ordered list pins the handler set, so an added or renamed handler fails here.
    QCOMPARE(evalSync(d.webView, "Object.keys(window.webkit.messageHandlers).join(',')").toString(),
             QStringLiteral("install,close,claudeOpen,claudeCode,claudeCancel,proceed,getcodex"));
    QCOMPARE(evalSync(d.webView, "typeof window.webkit.messageHandlers.nope").toString(), QStringLiteral("undefined"));
    // Handler names match case-sensitively, so 'Close' finds nothing although 'close' exists.
    QCOMPARE(evalSync(d.webView, "typeof window.webkit.messageHandlers.Close").toString(),
             QStringLiteral("undefined"));
    // Straight at the bridge, past the page's own handlers.
    d.bridge()->post(QStringLiteral("Close"), QStringLiteral("null"));
    // A trailing space is not trimmed, so this name matches no action either.
    d.bridge()->post(QStringLiteral("close "), QStringLiteral("null"));
    d.bridge()->post(QStringLiteral("pageReady"), QStringLiteral("{}"));
    // Posts straight to the bridge are checked at once, without polling: none of the three unknown
    // names terminated.
    QCOMPARE(f.terminations, 0);
    // A known name with an unparseable body still runs its action, so close raises terminations
    // from 0 to 1.
    d.bridge()->post(QStringLiteral("close"), QStringLiteral("not json"));
    QCOMPARE(f.terminations, 1);
  }

  // Each body is a JavaScript expression handed to postMessage, and only non-blank text counts as
  // a code. With no sign-in pending, the missing-flow message wins over the emptiness check, even
  // for text.
  void nonTextCodeCountsAsEmpty_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<QString>("expected");
    const QString empty = QStringLiteral("No code was pasted.");
    const QString noFlow = QStringLiteral("Choose Connect Claude first, then paste the code.");
    QTest::newRow("number") << "42" << true << empty;
    QTest::newRow("object") << "({code: 'abc'})" << true << empty;
    QTest::newRow("array") << "['abc']" << true << empty;
    QTest::newRow("null") << "null" << true << empty;
    QTest::newRow("no body") << "undefined" << true << empty;
    // The doubled backslashes reach JavaScript as \n and \t escapes, so the page posts space,
    // newline and tab, which count as blank.
    QTest::newRow("blank text") << "' \\n\\t '" << true << empty;
    QTest::newRow("number, nothing pending") << "42" << false << noFlow;
    QTest::newRow("text, nothing pending") << "'abc'" << false << noFlow;
  }
  void nonTextCodeCountsAsEmpty() {
    QFETCH(QString, body);
    QFETCH(bool, pending);
    QFETCH(QString, expected);
    InstallerFixture& f = *f_;
    AppDelegate& d = *d_;
    // Cancelling first makes each row start with no pending sign-in on the shared delegate; one is
    // begun only when the row asks.
    d.claudeAuth.cancel();
    if (pending) QVERIFY(d.claudeAuth.begin().has_value());
    // The spy exists before the post, so the single report cannot be missed.
    QSignalSpy reported(&d, &AppDelegate::claudeReported);
    evalSync(d.webView, QStringLiteral("window.webkit.messageHandlers.claudeCode.postMessage(%1)").arg(body));
    QTRY_COMPARE(reported.count(), 1);
    QCOMPARE(reported[0][0].toBool(), false);
    QCOMPARE(reported[0][1].toString(), expected);
    // The same text appears in the signal, in the log after a fixed prefix, and in the page's
    // code-error element.
    QCOMPARE(f.logLines.back(), QStringLiteral("VOLKEN: Claude sign-in failed: ") + expected);
    QCOMPARE(evalSync(d.webView, "document.getElementById('code-error').textContent").toString(), expected);
    QCOMPARE(d.claudeAuth.flow.has_value(), pending);  // a failure keeps the pending sign-in
  }

  void pageFunctionsGetTheirArguments() {
    AppDelegate& d = *d_;
    const QString step = QStringLiteral("document.body.getAttribute('data-step')");

    // Each step is waited for, so the page's step is known before the failures below move it to
    // paste.
    d.evaluate(QStringLiteral("window.volkenSetState('connect')"));
    QVERIFY(waitForPage(d.webView, step + " === 'connect'"));
    d.evaluate(QStringLiteral("window.volkenSetState('welcome')"));
    QVERIFY(waitForPage(d.webView, step + " === 'welcome'"));

    // Quotes, backslashes, raw line breaks, the two JavaScript line separators, markup, template
    // syntax and a call-breaking payload must all come back verbatim. That holds only if each one
    // is escaped into a single string literal.
    const QStringList messages = {
        QStringLiteral("say \"hi\" and 'bye'"),
        QStringLiteral("back\\slash \\\" \\n not a break"),
        QStringLiteral("line one\nline two\r\n\ttabbed"),
        QStringLiteral("</script><b>not bold</b> ${x} `tick`"),
        QString::fromUtf8("ünïcödé \u2028 sep \u2029 end 🙂"),
        QStringLiteral("); window.volkenSetState('connect'); ("),
    };
    for (const QString& m : messages) {
      d.reportClaude(false, m);
      QVERIFY(waitForPage(d.webView, "document.getElementById('code-error').textContent !== ''"));
      QCOMPARE(evalSync(d.webView, "document.getElementById('code-error').textContent").toString(), m);
      // A failure report shows the paste step; had the last message run as code, the step would
      // read connect.
      QCOMPARE(evalSync(d.webView, step).toString(), QStringLiteral("paste"));
      // Clearing the text makes the next wait see only the next report, not the previous one.
      evalSync(d.webView, "document.getElementById('code-error').textContent = ''");
    }
    d.reportClaude(true, QString());
    QVERIFY(waitForPage(d.webView, step + " === 'done'"));
    QCOMPARE(evalSync(d.webView, "document.getElementById('done-badge').textContent").toString(),
             QStringLiteral("Claude is connected"));
  }

  void claudeResultScriptIsOneCall() {
    // Text is sent as a double-quoted JavaScript string: a quote and a backslash each get a
    // backslash, and a newline becomes \n. For example, a"b\c followed by a newline and d becomes
    // "a\"b\\c\nd".
    QCOMPARE(AppDelegate::claudeResultScript(true, QString()), QStringLiteral("window.volkenClaudeResult(true, \"\")"));
    QCOMPARE(AppDelegate::claudeResultScript(false, QStringLiteral("a\"b\\c\nd")),
             QStringLiteral("window.volkenClaudeResult(false, \"a\\\"b\\\\c\\nd\")"));
  }

  void missingPageLeavesAnEmptyWindow() {
    InstallerFixture f(false);
    QFile::remove(QDir(f.env.resourcesDir).filePath(QStringLiteral("Volken Installer.html")));
    AppDelegate d(f.env, f.services());
    // Called directly instead of through launchAndWait, since without the page file nothing will
    // ever connect.
    d.applicationDidFinishLaunching();
    QVERIFY(d.window->isVisible());
    QVERIFY(d.webView->url().isEmpty());
    QVERIFY(f.warnings.empty() && f.logLines.empty());
  }
};

int main(int argc, char** argv) {
  // Qt needs this attribute set before QApplication is constructed for the web view's shared
  // OpenGL contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  InstallerPageTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_InstallerPage.moc"
