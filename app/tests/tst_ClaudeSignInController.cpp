// The sign-in dialogs: alerts answered through the scripted presenter, the
// exchange against a local token endpoint, the completion count.
#include <sys/stat.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QUrlQuery>
#include <QtTest>

#include <sstream>

#include "Alert.h"
#include "ClaudeSignInController.h"
#include "SystemLog.h"
#include "platform/memory_keychain.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The token JSON the fake endpoint returns. Its access token AT-NEW is what successfulRun expects
// to find in the credential file.
const QString kTokenBody =
    R"({"access_token":"AT-NEW","refresh_token":"RT-NEW","expires_in":28800,"token_type":"Bearer","scope":"user:profile user:inference"})";

// Fills the paste field and chooses "Save Sign-In".
std::function<int(Alert&)> paste(std::function<QString()> text) {
  // The text is produced only when the alert is answered, so lastState() already sees the address
  // opened by the previous answer.
  return [text](Alert& a) {
    auto* field = qobject_cast<QLineEdit*>(a.accessoryView());
    if (field == nullptr) return -1;
    field->setText(text());
    // -1 when the alert has no such button.
    return static_cast<int>(a.buttonTitles().indexOf("Save Sign-In"));
  };
}

// The token endpoint with the usual answer, shared by the runs that need
// nothing else (starting a fake per run is slow on a loaded machine).
struct SharedEndpoint {
  // Declaration order matters here: record is built from dir, and server is started with record.
  testsupport::TempDir dir;
  std::string record = (dir / "requests.jsonl").string();
  testsupport::FakeServer server{"claude_token_exchange.py", {"--body", kTokenBody.toStdString(), "--record", record}};
};
// Created on first use and kept for the whole test run, so its record file collects requests from
// every test that uses it.
SharedEndpoint& sharedEndpoint() {
  static SharedEndpoint shared;
  return shared;
}

// Counts newline characters; a missing file counts as 0.
int countLines(const std::string& path) {
  auto text = testsupport::read_file(path);
  return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
}

// One sign-in set-up: a temporary home, a memory keychain, a token endpoint
// fake that records requests (its own when `fakeArgs` are given), and a
// browser that only remembers the address.
struct Rig {
  testsupport::TempDir home;
  std::unique_ptr<testsupport::FakeServer> ownServer;
  std::string record;
  int requestsBefore = 0;
  keychain::MemoryKeychain store;
  QStringList opened;
  QStringList logged;
  std::unique_ptr<ClaudeSignInController> controller;
  std::vector<bool> completions;

  // With fakeArgs the Rig starts its own fake, which records into this Rig's temporary home;
  // otherwise it uses the shared endpoint.
  explicit Rig(std::optional<std::vector<std::string>> fakeArgs = std::nullopt) {
    std::string url;
    if (fakeArgs) {
      record = (home / "requests.jsonl").string();
      fakeArgs->insert(fakeArgs->end(), {"--record", record});
      ownServer = std::make_unique<testsupport::FakeServer>("claude_token_exchange.py", *fakeArgs);
      url = ownServer->url();
    } else {
      record = sharedEndpoint().record;
      url = sharedEndpoint().server.url();
    }
    // The baseline makes requests() count only this Rig's requests, even on the shared record
    // file.
    requestsBefore = countLines(record);
    ClaudeSignInController::Options o;
    o.endpoints = claude_signin::defaultEndpoints();
    o.endpoints.tokenURL = QUrl(QString::fromStdString(url) + "/v1/oauth/token");
    o.storage.supportFolder = home / "Library/Application Support/VOLKEN";
    o.storage.keychain = &store;
    o.openBrowser = [this](const QString& url) { opened << url; };
    // Two seconds, well under the 5 s delay of the time-out row in failedExchange.
    o.exchangeTimeout = std::chrono::milliseconds(2000);
    controller = std::make_unique<ClaudeSignInController>(std::move(o));
    // The destructor removes the observer, so log lines from a later test never reach a destroyed
    // Rig.
    SystemLog::setObserver([this](const QString& line) { logged << line; });
  }
  ~Rig() { SystemLog::setObserver({}); }

  void start() {
    controller->start([this](bool ok) { completions.push_back(ok); });
  }
  // The state of the address the browser was sent to.
  QString lastState() const {
    // Empty when the browser was never opened.
    return opened.isEmpty() ? QString() : QUrlQuery(QUrl(opened.back())).queryItemValue("state");
  }
  int requests() const { return countLines(record) - requestsBefore; }
  /// The body of the last request the endpoint saw.
  QJsonObject lastRequestBody() const {
    // The last recorded line is the newest request, and its "body" field is itself a JSON string,
    // so it is parsed a second time.
    std::istringstream in(testsupport::read_file(record).value_or(""));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    QJsonObject req = QJsonDocument::fromJson(QByteArray::fromStdString(last)).object();
    return QJsonDocument::fromJson(req.value("body").toString().toUtf8()).object();
  }
  fs::path credentialFile() const { return home / "Library/Application Support/VOLKEN/claude_oauth.json"; }
};

}  // namespace

class TestClaudeSignInController : public QObject {
  Q_OBJECT

 private slots:
  void successfulRun() {
    Rig rig;
    ScriptedAlertPresenter alerts;
    alerts.answerButton("Open Claude");
    // Leading spaces, a trailing newline and the "code#state" form check that the pasted text is
    // trimmed and its state matches the one sent.
    alerts.answer(paste([&] { return "  the-code#" + rig.lastState() + "\n"; }));
    alerts.answerButton("Done");
    bool successShownFirst = false;
    rig.controller->start([&](bool ok) {
      rig.completions.push_back(ok);
      // Records whether the success alert was already the third one shown at the moment of
      // completion.
      successShownFirst = alerts.shown().size() == 3 && alerts.shown().back().message == "Claude is connected";
    });
    QVERIFY(rig.controller->active());
    // The exchange runs asynchronously, so this waits up to 10 s.
    QTRY_COMPARE_WITH_TIMEOUT(rig.completions.size(), size_t(1), 10000);
    QCOMPARE(rig.completions[0], true);
    QVERIFY(successShownFirst);
    QVERIFY(!rig.controller->active());

    const auto& shown = alerts.shown();
    QCOMPARE(shown.size(), size_t(3));
    QCOMPARE(shown[0].message, QString("Sign in to Claude"));
    QCOMPARE(shown[0].informative,
             QString("A quick round trip:\n\n1.  Claude opens in your browser.\n2.  You approve VOLKEN.\n"
                     "3.  Claude shows you a code \u2014 copy it.\n4.  Come back to VOLKEN and paste it.\n\n"
                     "Your browser may open in another window, screen, or Space. When you have the code, switch "
                     "back to VOLKEN."));
    QCOMPARE(shown[0].buttons, (QStringList{"Open Claude", "Cancel"}));
    QCOMPARE(shown[1].message, QString("Paste your Claude code"));
    QCOMPARE(shown[1].informative, QString("Approve VOLKEN in the browser, copy the code Claude gives you, then come "
                                           "back here and paste it."));
    QCOMPARE(shown[1].buttons, (QStringList{"Save Sign-In", "Cancel"}));
    QVERIFY(shown[1].hadAccessory);
    QCOMPARE(shown[1].firstResponderClass, QString("QLineEdit"));
    QCOMPARE(shown[2].informative, QString("VOLKEN can now show your Claude usage."));
    QCOMPARE(shown[2].buttons, QStringList{"Done"});

    QCOMPARE(rig.opened.size(), 1);
    QVERIFY(rig.opened[0].contains("/cai/oauth/authorize?code=true&client_id="));
    QCOMPARE(rig.requests(), 1);
    auto file = testsupport::read_file(rig.credentialFile());
    QVERIFY(file);
    QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(*file)).object().value("accessToken").toString(),
             QString("AT-NEW"));
    // The keychain copy must be byte-for-byte the credential file.
    QCOMPARE(rig.store.get(claude_signin::kKeychainService, claude_signin::kKeychainAccount), file);
    QVERIFY(rig.logged.isEmpty());
  }

  void cancelOrRefusedPaste_data() {
    // 0 cancels the explanation, 1 cancels the paste, and 2 to 4 paste empty, blank-only and
    // foreign-state text.
    QTest::addColumn<int>("script");  // see below
    QTest::addColumn<QString>("errorShown");
    QTest::addColumn<bool>("browserOpened");
    QTest::newRow("cancel the explanation") << 0 << QString() << false;
    QTest::newRow("cancel the paste") << 1 << QString() << true;
    QTest::newRow("empty paste") << 2 << QString("No Claude code was pasted.") << true;
    QTest::newRow("only spaces and line breaks") << 3 << QString("No Claude code was pasted.") << true;
    QTest::newRow("code of another attempt")
        << 4
        << QString("That Claude code came from a different sign-in window. Choose Sign in to Claude and paste the "
                   "newest code.")
        << true;
  }
  void cancelOrRefusedPaste() {
    QFETCH(int, script);
    QFETCH(QString, errorShown);
    QFETCH(bool, browserOpened);
    Rig rig;
    ScriptedAlertPresenter alerts;
    if (script == 0) {
      alerts.answerButton("Cancel");
    } else {
      alerts.answerButton("Open Claude");
      if (script == 1) alerts.answerButton("Cancel");
      if (script == 2) alerts.answer(paste([] { return QString(); }));
      if (script == 3) alerts.answer(paste([] { return QString("  \n\t \r\n"); }));
      // The state after '#' differs from the one this run sent.
      if (script == 4) alerts.answer(paste([] { return QString("abc#00000000-0000-4000-8000-000000000000"); }));
      // Each refused paste ends with an error alert that needs OK.
      if (script >= 2) alerts.answerButton("OK");
    }
    rig.start();
    QVERIFY(!rig.controller->active());
    QCOMPARE(rig.opened.size(), browserOpened ? 1 : 0);
    // Every scripted answer was used, so no extra alert was shown.
    QCOMPARE(alerts.pending(), size_t(0));
    if (!errorShown.isEmpty()) {
      QCOMPARE(alerts.shown().back().message, errorShown);
      QCOMPARE(alerts.shown().back().buttons, QStringList{"OK"});
    } else {
      // With no error, script 0 shows one alert and script 1 shows two.
      QCOMPARE(alerts.shown().size(), size_t(script + 1));
    }
    // Waits briefly to confirm that no late completion or request arrives.
    QTest::qWait(100);
    QVERIFY(rig.completions.empty());
    QCOMPARE(rig.requests(), 0);
    QVERIFY(rig.logged.isEmpty());

    // The next run starts afresh with a new state.
    const QString firstState = rig.lastState();
    alerts.answerButton("Open Claude");
    alerts.answerButton("Cancel");
    rig.start();
    // The last alert is the cancelled paste, so the explanation is second from the end.
    QCOMPARE(alerts.shown()[alerts.shown().size() - 2].message, QString("Sign in to Claude"));
    // Compared only when the first run opened the browser; otherwise firstState is empty.
    if (browserOpened) QVERIFY(rig.lastState() != firstState);
  }

  void bareCodeWithoutStateIsAccepted() {
    Rig rig;
    ScriptedAlertPresenter alerts;
    alerts.answerButton("Open Claude");
    alerts.answer(paste([] { return QString("bare-code"); }));
    alerts.answerButton("Done");
    rig.start();
    QTRY_COMPARE_WITH_TIMEOUT(rig.completions.size(), size_t(1), 10000);
    QCOMPARE(rig.completions[0], true);
    QCOMPARE(rig.requests(), 1);
    QJsonObject body = rig.lastRequestBody();
    QCOMPARE(body.value("code").toString(), QString("bare-code"));
    // Without '#', the request still carries the state that was sent to the browser.
    QCOMPARE(body.value("state").toString(), rig.lastState());
  }

  void secondStartWhileRunIsActive() {
    // The 1 s delay keeps the run active while start is called again.
    Rig rig(std::vector<std::string>{"--delay", "1", "--body", kTokenBody.toStdString()});
    ScriptedAlertPresenter alerts;
    // The menu item chosen again while the first alert is up.
    alerts.answer([&](Alert&) {
      // Re-entrant start during the first alert; the answer 0 then chooses its first button.
      rig.start();
      return 0;
    });
    alerts.answer(paste([] { return QString("code"); }));
    alerts.answerButton("Done");
    rig.start();
    QVERIFY(rig.controller->active());
    // Two alerts are presented before start returns, while the delayed exchange is still pending.
    rig.start();  // ignored: nothing shown, no second completion
    QCOMPARE(alerts.shown().size(), size_t(2));
    QTRY_COMPARE_WITH_TIMEOUT(rig.completions.size(), size_t(1), 10000);
    // Waits past the completion to confirm that no second one follows.
    QTest::qWait(200);
    QCOMPARE(rig.completions.size(), size_t(1));
    QCOMPARE(alerts.shown().size(), size_t(3));
    QCOMPARE(rig.opened.size(), 1);
  }

  void failedExchange_data() {
    QTest::addColumn<QStringList>("fakeArgs");
    QTest::addColumn<QString>("text");
    QTest::newRow("rejected code")
        << QStringList{"--status", "400", "--body", R"({"error":{"type":"invalid_grant","message":"Invalid code"}})"}
        << "Claude rejected the approval code. Choose Sign in to Claude and try once more with a fresh code.";
    QTest::newRow("rate limited")
        << QStringList{"--status", "429", "--body", R"({"error":{"type":"rate_limit_error","message":"slow down"}})"}
        << "Claude rejected that approval code. Choose Sign in to Claude and paste the newest code Claude shows.";
    // A 5 s delay against the Rig's 2000 ms exchange timeout.
    QTest::newRow("time-out") << QStringList{"--delay", "5"} << "The request timed out.";
    // An empty access token is reported as missing data.
    QTest::newRow("empty access token") << QStringList{"--body", R"({"access_token":"","refresh_token":"rt"})"}
                                        << "The data couldn't be read because it is missing.";
    QTest::newRow("dropped connection")
        << QStringList{"--drop"}
        << "The connection to 127.0.0.1 was lost before Claude answered, so the sign-in did not finish. Check your "
           "internet connection and sign in again with a fresh code.";
  }
  void failedExchange() {
    QFETCH(QStringList, fakeArgs);
    QFETCH(QString, text);
    std::vector<std::string> args;
    for (const auto& a : fakeArgs) args.push_back(a.toStdString());
    Rig rig(args);
    ScriptedAlertPresenter alerts;
    alerts.answerButton("Open Claude");
    alerts.answer(paste([] { return QString("the-secret-code"); }));
    alerts.answerButton("OK");
    bool errorShownFirst = false;
    rig.controller->start([&](bool ok) {
      rig.completions.push_back(ok);
      // The error alert must already be shown when completion is reported.
      errorShownFirst = alerts.shown().back().message == text;
    });
    QTRY_COMPARE_WITH_TIMEOUT(rig.completions.size(), size_t(1), 10000);
    QCOMPARE(rig.completions[0], false);
    QVERIFY(errorShownFirst);
    QCOMPARE(alerts.shown().back().buttons, QStringList{"OK"});
    // Exactly one log line, which repeats the shown text behind a fixed prefix.
    QCOMPARE(rig.logged, QStringList{"VOLKEN: Claude sign-in failed: " + text});
    QVERIFY(!fs::exists(rig.credentialFile()));
    // Neither the file nor the keychain is written after a failed exchange.
    QCOMPARE(rig.store.writes(), 0);
    QVERIFY(!rig.controller->active());
  }

  void credentialFileNotWritten() {
    Rig rig;
    // A file named Library blocks creating the support folder.
    testsupport::write_file(rig.home / "Library", "not a folder");
    ScriptedAlertPresenter alerts;
    alerts.answerButton("Open Claude");
    alerts.answer(paste([] { return QString("code"); }));
    alerts.answerButton("OK");
    rig.start();
    QTRY_COMPARE_WITH_TIMEOUT(rig.completions.size(), size_t(1), 10000);
    QCOMPARE(rig.completions[0], false);
    QCOMPARE(rig.logged.size(), 1);
    QVERIFY(rig.logged[0].startsWith("VOLKEN: Claude sign-in failed: Could not create the folder "));
    // The keychain is not written when the file cannot be, so the file is saved first.
    QCOMPARE(rig.store.writes(), 0);
  }

  void keychainFailureStillSignsIn() {
    Rig rig;
    // A keychain failure is only logged: the sign-in succeeds and the file remains.
    rig.store.write_error = "secret service: locked";
    ScriptedAlertPresenter alerts;
    alerts.answerButton("Open Claude");
    alerts.answer(paste([] { return QString("code"); }));
    alerts.answerButton("Done");
    rig.start();
    QTRY_COMPARE_WITH_TIMEOUT(rig.completions.size(), size_t(1), 10000);
    QCOMPARE(rig.completions[0], true);
    QCOMPARE(alerts.shown().back().message, QString("Claude is connected"));
    QCOMPARE(rig.logged,
             QStringList{"VOLKEN: Claude keychain backup failed: Could not save Claude sign-in: secret service: locked"});
    QVERIFY(fs::exists(rig.credentialFile()));
  }

  void flowCannotBeMade() {
    Rig rig;
    ClaudeSignInController::Options o;
    // A random source that always fails means no request can be built, so the browser never opens
    // and completion is never called.
    o.random = [](std::span<std::uint8_t>) { return false; };
    o.openBrowser = [&](const QString& url) { rig.opened << url; };
    ClaudeSignInController broken(std::move(o));
    ScriptedAlertPresenter alerts;
    alerts.answerButton("OK");
    int calls = 0;
    broken.start([&](bool) { ++calls; });
    QCOMPARE(alerts.shown().size(), size_t(1));
    QCOMPARE(alerts.shown()[0].message, QString("Could not create a secure login request."));
    QVERIFY(!broken.active());
    QVERIFY(rig.opened.isEmpty());
    QCOMPARE(calls, 0);
  }

  void resultAfterControllerIsGoneIsDropped() {
    // The controller is destroyed while its 0.5 s exchange is in flight.
    Rig rig(std::vector<std::string>{"--delay", "0.5", "--body", kTokenBody.toStdString()});
    ScriptedAlertPresenter alerts;
    alerts.answerButton("Open Claude");
    alerts.answer(paste([] { return QString("code"); }));
    rig.start();
    rig.controller.reset();
    // After 1.5 s, neither a completion nor a third alert may appear.
    QTest::qWait(1500);
    QVERIFY(rig.completions.empty());
    QCOMPARE(alerts.shown().size(), size_t(2));
  }
};

// QTEST_MAIN creates the application object and runs every private slot as a test.
QTEST_MAIN(TestClaudeSignInController)
#include "tst_ClaudeSignInController.moc"
