// The installer's Claude sign-in driven through the real page against a
// local stand-in of the token endpoint: the saved credential, the pending
// sign-in kept across a rejected code, codes from an older browser visit,
// an empty paste and a cancelled sign-in.

#include <sys/stat.h>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

#include "InstallerFixture.h"
#include "platform/memory_keychain.h"
#include "testsupport/process.h"

namespace {

// The accepting server's answer; the success test follows AT-1 and RT-1 into the saved credential
// and into the engine's bearer header.
const char* kTokenAnswer = R"({"access_token":"AT-1","refresh_token":"RT-1","expires_in":28800,"token_type":"Bearer"})";
// Exact texts the page and the log must show for a code the server rejects.
const QString kGeneral = QStringLiteral("Claude rejected the code. Choose Back, then try once more with a fresh code.");
// Shown when a pasted code's state belongs to an earlier visit than the pending one.
const QString kWrongWindow = QStringLiteral("That code came from a different sign-in. Copy the newest code Claude shows.");

// The record file holds one JSON line per request. This takes the last line and parses its body
// field, itself a JSON string, as the request's form. A missing or empty file yields an empty
// object.
QJsonObject lastRequestBody(const std::filesystem::path& record) {
  const std::string all = testsupport::read_file(record).value_or("");
  const QList<QByteArray> lines = QByteArray::fromStdString(all).trimmed().split('\n');
  const QJsonObject req = QJsonDocument::fromJson(lines.last()).object();
  return QJsonDocument::fromJson(req.value("body").toString().toUtf8()).object();
}

// One newline per recorded request, so this counts requests; a missing file counts as 0.
int requestCount(const std::filesystem::path& record) {
  const std::string all = testsupport::read_file(record).value_or("");
  return int(std::count(all.begin(), all.end(), '\n'));
}

}  // namespace

// One fixture, delegate, in-memory keychain and pair of token servers serve every test. init
// resets the pending flow, token URL, saved file and log, so each test starts alone. Tests point
// claudeAuth.tokenURL at the accepting, rejecting or a hostile server to pick the outcome.
class InstallerSignInTest : public QObject {
  Q_OBJECT
  std::unique_ptr<InstallerFixture> f_;
  std::unique_ptr<AppDelegate> d_;
  std::unique_ptr<testsupport::FakeServer> accepting_;
  // Answers every exchange with 400 invalid_grant, and records to its own log so the accepting
  // log's request counts stay unaffected.
  std::unique_ptr<testsupport::FakeServer> rejecting_;
  // Installed process-wide in initTestCase and removed in cleanupTestCase, after d_ is gone, so it
  // outlives every use.
  keychain::MemoryKeychain keychain_;
  std::filesystem::path acceptLog_, rejectLog_;

  QString credentialPath() const {
    return QString::fromStdString((f_->session.support() / "claude_oauth.json").string());
  }

  void click(const char* id) {
    evalSync(d_->webView, QStringLiteral("document.getElementById('%1').click()").arg(id));
  }
  // Types `code` into the page's field and presses Connect; the outcome.
  std::pair<bool, QString> paste(const QString& code) {
    QSignalSpy reported(d_.get(), &AppDelegate::claudeReported);
    // Reuses claudeResultScript's escaping to get a JavaScript string literal. The text from the
    // first ", " onward is the quoted message plus ")", and chopped(1) drops the parenthesis. For
    // example, code ab yields "ab".
    const QString literal = AppDelegate::claudeResultScript(false, code).section(", ", 1).chopped(1);
    evalSync(d_->webView, QStringLiteral("document.getElementById('code-field').value = %1").arg(literal));
    click("connect-button");
    // After 30 s without a report it returns a failure pair, so a silent page fails the comparison
    // instead of hanging.
    if (!QTest::qWaitFor([&] { return reported.count() > 0; }, 30000)) return {false, "no answer"};
    return {reported[0][0].toBool(), reported[0][1].toString()};
  }
  // Returns the state query parameter of the newly opened authorize URL, or empty if nothing
  // opened within 10 s.
  QString openClaude() {
    const size_t before = f_->opened.size();
    click("claude-open-button");
    if (!QTest::qWaitFor([&] { return f_->opened.size() > before; }, 10000)) return {};
    return QUrlQuery(f_->opened.back()).queryItemValue("state");
  }
  QString pageError() {
    return evalSync(d_->webView, "document.getElementById('code-error').textContent").toString();
  }

 private slots:
  void initTestCase() {
    f_ = std::make_unique<InstallerFixture>();
    f_->session.apply();  // the credential goes into the fixture's home
    acceptLog_ = f_->tmp.path() / "accept.jsonl";
    rejectLog_ = f_->tmp.path() / "reject.jsonl";
    accepting_ = std::make_unique<testsupport::FakeServer>(
        "claude_token_exchange.py", std::vector<std::string>{"--body", kTokenAnswer, "--record", acceptLog_.string()});
    rejecting_ = std::make_unique<testsupport::FakeServer>(
        "claude_token_exchange.py",
        std::vector<std::string>{"--status", "400", "--body",
                                 R"({"error":{"type":"invalid_grant","message":"Invalid code"}})", "--record",
                                 rejectLog_.string()});
    // Installed before the delegate is built, so every save in these tests goes to keychain_.
    keychain::install(&keychain_);
    qputenv("VOLKEN_CLAUDE_PLATFORM_URL", QByteArray::fromStdString(accepting_->url()));
    d_ = std::make_unique<AppDelegate>(f_->env, f_->services());
    QVERIFY(launchAndWait(*d_));
  }
  void cleanupTestCase() {
    d_.reset();
    keychain::install(nullptr);
  }
  void init() {
    d_->claudeAuth.cancel();
    // Restores the accepting server, since several tests switch tokenURL to the rejecting or a
    // hostile one.
    d_->claudeAuth.tokenURL = QUrl(QString::fromStdString(accepting_->url()) + "/v1/oauth/token");
    // Removing the file lets the failure tests assert that it stays absent.
    QFile::remove(credentialPath());
    f_->logLines.clear();
  }

  void successSavesTheCredentialAndOpensTheAppInTheBackground() {
    // With an installed app path set, a successful sign-in launches the app, and launches records
    // that one opening.
    d_->installedAppURL = f_->env.systemApplicationsDir + "/VOLKEN.app";
    const QString state = openClaude();
    QVERIFY(!state.isEmpty());
    // Copied now because success clears the flow, as checked further down.
    const auto flow = *d_->claudeAuth.flow;
    // Leading spaces, the trailing newline and the #state suffix are stripped: the server receives
    // CODE-1 alone, together with the flow's state and verifier.
    QCOMPARE(paste("  CODE-1#" + state + "\n"), std::make_pair(true, QString()));
    QVERIFY(waitForPage(d_->webView, "document.body.getAttribute('data-step') === 'done'"));

    const QJsonObject sent = lastRequestBody(acceptLog_);
    QCOMPARE(sent.value("code").toString(), QStringLiteral("CODE-1"));
    QCOMPARE(sent.value("state").toString(), flow.state);
    QCOMPARE(sent.value("code_verifier").toString(), flow.verifier);

    QFile file(credentialPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray record = file.readAll();
    const QJsonObject saved = QJsonDocument::fromJson(record).object();
    QCOMPARE(saved.value("accessToken").toString(), QStringLiteral("AT-1"));
    QCOMPARE(saved.value("refreshToken").toString(), QStringLiteral("RT-1"));
    struct stat st {};
    QCOMPARE(::stat(credentialPath().toUtf8().constData(), &st), 0);
    // The credential file is readable and writable by its owner only.
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    // The keychain copy is byte-for-byte the file's content.
    QCOMPARE(keychain_.read_password("VOLKEN Claude OAuth").value_or(""), record.toStdString());

    QVERIFY(!d_->claudeAuth.flow.has_value());
    QCOMPARE(f_->launches.size(), size_t(1));
    // activate false: the app is opened in the background.
    QCOMPARE(f_->launches[0].activate, false);
    // After a sign-in opened it, going on does not open it again.
    d_->didReceiveScriptMessage("proceed", QJsonValue());
    QCOMPARE(f_->launches.size(), size_t(1));
    // An empty log shows the skipped second opening raised no warning either.
    QVERIFY(f_->logLines.empty());

    // The engine signs in with what was saved.
    testsupport::write_script(f_->tmp.path() / "bin/pgrep", "#!/bin/sh\necho 4242\n");
    testsupport::write_file(f_->tmp.path() / "routes.json",
                            R"({"routes":[{"method":"GET","path":"/api/oauth/usage","json":)"
                            R"({"five_hour":{"utilization":42.0,"resets_at":"2030-01-01T00:00:00Z"}}}]})");
    const auto usageLog = f_->tmp.path() / "usage.jsonl";
    testsupport::FakeServer usage("http_fake.py",
                                  {"--routes", (f_->tmp.path() / "routes.json").string(), "--log", usageLog.string()});
    testsupport::RunOptions o;
    // The stub directory is placed first, so the engine finds the stub pgrep before the system
    // one.
    o.env["PATH"] = (f_->tmp.path() / "bin").string() + ":" + qgetenv("PATH").toStdString();
    o.env["VOLKEN_ANTHROPIC_API_URL"] = usage.url();
    o.timeout = std::chrono::milliseconds(30000);
    const auto ran = testsupport::run({ZENTRAKEEP_BIN, "oauth-once"}, o);
    QVERIFY2(ran.exit_code == 0, ran.err.c_str());
    const std::string requests = testsupport::read_file(usageLog).value_or("");
    QVERIFY2(requests.find("Bearer AT-1") != std::string::npos, requests.c_str());
  }

  void rejectedCodeKeepsTheSignInPending() {
    openClaude();
    d_->claudeAuth.tokenURL = QUrl(QString::fromStdString(rejecting_->url()) + "/v1/oauth/token");
    QCOMPARE(paste("OLD-CODE"), std::make_pair(false, kGeneral));
    QCOMPARE(pageError(), kGeneral);
    QCOMPARE(f_->logLines, std::vector<QString>{"VOLKEN: Claude sign-in failed: " + kGeneral});
    // The rejected code leaves the flow pending, so the next paste reuses its state and verifier
    // without opening again.
    QVERIFY(d_->claudeAuth.flow.has_value());
    // The newest code from the same browser visit, without opening Claude again.
    d_->claudeAuth.tokenURL = QUrl(QString::fromStdString(accepting_->url()) + "/v1/oauth/token");
    QCOMPARE(paste("NEW-CODE"), std::make_pair(true, QString()));
    QCOMPARE(lastRequestBody(acceptLog_).value("code").toString(), QStringLiteral("NEW-CODE"));
  }

  void codeFromAnOlderVisit() {
    const QString first = openClaude();
    const QString second = openClaude();
    // Each open starts a new flow with a new state; only the second is pending now.
    QVERIFY(first != second);
    const int before = requestCount(acceptLog_);
    // The code's #first suffix does not match the pending state, so it is refused with the
    // different-sign-in message.
    QCOMPARE(paste("CODE#" + first), std::make_pair(false, kWrongWindow));
    QCOMPARE(requestCount(acceptLog_), before);  // refused before any request
    // A code with no # suffix is sent with the pending flow's state, here the second one.
    QCOMPARE(paste("BARE-CODE"), std::make_pair(true, QString()));
    QCOMPARE(lastRequestBody(acceptLog_).value("state").toString(), second);
  }

  void emptyPasteAndCancel() {
    openClaude();
    // A whitespace-only paste fails as empty but keeps the flow, so Back still has one to cancel.
    QCOMPARE(paste(" \n\t "), std::make_pair(false, QStringLiteral("No code was pasted.")));
    click("back-button");  // claudeCancel
    QTRY_VERIFY(!d_->claudeAuth.flow.has_value());
    // With the flow cancelled, even a real code fails with the missing-flow message.
    QCOMPARE(paste("CODE"), std::make_pair(false, QStringLiteral("Choose Connect Claude first, then paste the code.")));
    // Two failures were logged: the empty paste and the paste without a flow.
    QCOMPARE(f_->logLines.size(), size_t(2));
    QVERIFY(!QFile::exists(credentialPath()));
  }

  // Answers the engine could not use, or that nobody should hold in
  // memory, fail the sign-in and leave nothing saved.
  void unreadableAnswersSaveNothing_data() {
    QTest::addColumn<QStringList>("fakeArgs");
    // The hostile server answers with a 50 MB access token, sent whole or chunked, or with JSON
    // holding an unpaired surrogate escape.
    QTest::newRow("50 MB token answer") << QStringList{"--access-token-bytes", "50000000"};
    QTest::newRow("50 MB token answer, chunked") << QStringList{"--access-token-bytes", "50000000", "--chunked"};
    QTest::newRow("unpaired surrogate in the token")
        << QStringList{"--body", R"({"access_token":"AT-\ud800","refresh_token":"RT-1","token_type":"Bearer"})"};
    QTest::newRow("unpaired surrogate in the scope")
        << QStringList{"--body", R"({"access_token":"AT-1","scope":"user:inference \udfff"})"};
  }
  void unreadableAnswersSaveNothing() {
    QFETCH(QStringList, fakeArgs);
    std::vector<std::string> args;
    for (const QString& a : fakeArgs) args.push_back(a.toStdString());
    // A fresh server per row; the keychain entry is deleted first, so its absence afterwards comes
    // from this row.
    testsupport::FakeServer hostile("claude_token_exchange.py", args);
    (void)keychain_.delete_password("VOLKEN Claude OAuth", "default");
    openClaude();
    d_->claudeAuth.tokenURL = QUrl(QString::fromStdString(hostile.url()) + "/v1/oauth/token");
    const QString unreadable = QStringLiteral("The data couldn't be read because it isn't in the correct format.");
    QCOMPARE(paste("CODE-H"), std::make_pair(false, unreadable));
    QCOMPARE(pageError(), unreadable);
    QCOMPARE(f_->logLines, std::vector<QString>{"VOLKEN: Claude sign-in failed: " + unreadable});
    QVERIFY(!QFile::exists(credentialPath()));
    QVERIFY(!keychain_.read_password("VOLKEN Claude OAuth").has_value());
    QVERIFY(d_->claudeAuth.flow.has_value());  // another code may still be pasted
  }

  void keychainFailureStillSucceeds() {
    openClaude();
    // write_error makes the memory keychain's writes fail with this text; it is reset right after
    // the paste so later tests write normally.
    keychain_.write_error = "The collection is locked";
    const auto result = paste("CODE-K");
    keychain_.write_error.reset();
    // The file is the main store: a keychain failure is only logged, and the sign-in still
    // succeeds.
    QCOMPARE(result, std::make_pair(true, QString()));
    QVERIFY(QFile::exists(credentialPath()));
    QCOMPARE(f_->logLines, std::vector<QString>{"VOLKEN: Claude keychain backup failed: Could not save Claude sign-in: "
                                                "The collection is locked"});
  }
};

int main(int argc, char** argv) {
  // Qt needs this attribute set before QApplication is constructed for the web view's shared
  // OpenGL contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  InstallerSignInTest t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_InstallerSignIn.moc"
