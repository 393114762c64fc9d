// A whole sign-in with the real pieces around it: the endpoints from the
// environment, the browser through the workspace layer (a stand-in xdg-open
// on PATH), the token endpoint fake, the credential file in $HOME and the
// keychain copy in a headless gnome-keyring on a private session bus.
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QUrlQuery>
#include <QtTest>

#include <sstream>
#include <thread>

#include "Alert.h"
#include "ClaudeSignInController.h"
#include "PrivateKeyring.h"
#include "TestHome.h"
#include "platform/keychain.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

class TestClaudeSignInEndToEnd : public QObject {
  Q_OBJECT

  TestHome home_;
  testsupport::TempDir dir_;
  std::unique_ptr<PrivateKeyring> keyring_;

 private slots:
  void initTestCase() {
    keyring_ = std::make_unique<PrivateKeyring>(home_);
    QVERIFY2(keyring_->ok(), "gnome-keyring-daemon did not start");

    // No `security` tool on PATH, so keychain reads go to the Secret Service
    // as well; xdg-open is a stand-in that notes the address it was given.
    testsupport::write_script(dir_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" +
                                                         (dir_ / "opened.tmp").string() + "\"\nmv \"" +
                                                         (dir_ / "opened.tmp").string() + "\" \"" +
                                                         (dir_ / "opened").string() + "\"\n");
    qputenv("PATH", QByteArray::fromStdString((dir_ / "bin").string() + ":/usr/bin:/bin"));
  }

  void signInSavesFileAndKeyringItem() {
    testsupport::FakeServer server(
        "claude_token_exchange.py",
        {"--body", R"({"access_token":"AT-E2E","refresh_token":"RT-E2E","expires_in":28800,"token_type":"Bearer"})"});
    qputenv("VOLKEN_CLAUDE_PLATFORM_URL", QByteArray::fromStdString(server.url()));
    qputenv("VOLKEN_CLAUDE_SIGNIN_URL", "http://127.0.0.1:9/signin");

    ClaudeSignInController controller;
    ScriptedAlertPresenter alerts;
    const fs::path opened = dir_ / "opened";
    alerts.answerButton("Open Claude");
    alerts.answer([&](Alert& a) {
      // The browser gets the address in the background; wait for it.
      for (int i = 0; i < 500 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const QUrl url(QString::fromStdString(testsupport::read_file(opened).value_or("")));
      qobject_cast<QLineEdit*>(a.accessoryView())->setText("code-1#" + QUrlQuery(url).queryItemValue("state"));
      return 0;
    });
    alerts.answerButton("Done");
    std::vector<bool> done;
    controller.start([&](bool ok) { done.push_back(ok); });
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), size_t(1), 15000);
    QCOMPARE(done[0], true);

    const QString address = QString::fromStdString(testsupport::read_file(opened).value_or(""));
    QVERIFY2(address.startsWith("http://127.0.0.1:9/signin/cai/oauth/authorize?code=true&"), qPrintable(address));
    QVERIFY(address.contains("&redirect_uri=" + QString::fromStdString(server.url()) + "/oauth/code/callback&"));

    const fs::path file = home_.supportFile("claude_oauth.json").toStdString();
    struct stat st{};
    QCOMPARE(::stat(file.c_str(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    const std::string record = testsupport::read_file(file).value_or("");
    QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(record)).object().value("accessToken").toString(),
             QString("AT-E2E"));
    auto secret = keychain::make_secret_service()->read_password(claude_signin::kKeychainService);
    QVERIFY2(secret.has_value(), secret ? "" : secret.error().c_str());
    QCOMPARE(*secret, record);
    QCOMPARE(keychain::make_secret_service()->read_account(claude_signin::kKeychainService),
             std::optional<std::string>("default"));
  }

  // The engine finds what the app saved: first the credential file, then,
  // with the file gone, the keychain copy.
  void engineReadsTheSavedCredential() {
    testsupport::write_script(dir_ / "bin/pgrep", "#!/bin/sh\necho 4242\n");
    testsupport::write_file(dir_ / "routes.json",
                            R"({"routes":[{"method":"GET","path":"/api/oauth/usage","json":)"
                            R"({"five_hour":{"utilization":42.0,"resets_at":"2030-01-01T00:00:00Z"}}}]})");
    testsupport::FakeServer usage("http_fake.py", {"--routes", (dir_ / "routes.json").string(), "--log",
                                                   (dir_ / "usage.jsonl").string()});
    testsupport::RunOptions o;
    o.env["VOLKEN_ANTHROPIC_API_URL"] = usage.url();
    o.env["VOLKEN_CLAUDE_PLATFORM_URL"] = usage.url();  // a refresh would show up in the log
    o.timeout = std::chrono::milliseconds(30000);
    const auto authorizations = [&] {
      QStringList out;
      std::istringstream in(testsupport::read_file(dir_ / "usage.jsonl").value_or(""));
      for (std::string line; std::getline(in, line);) {
        QJsonObject req = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        out << req.value("method").toString() + " " + req.value("path").toString();
        for (const auto& h : req.value("headers").toArray())
          if (h.toArray().at(0).toString().toLower() == "authorization") out << h.toArray().at(1).toString();
      }
      return out;
    };

    auto fromFile = testsupport::run({ZENTRAKEEP_BIN, "oauth-once"}, o);
    QVERIFY2(fromFile.exit_code == 0, fromFile.err.c_str());
    QCOMPARE(authorizations(), (QStringList{"GET /api/oauth/usage", "Bearer AT-E2E"}));

    fs::remove(home_.supportFile("claude_oauth.json").toStdString());
    auto fromKeychain = testsupport::run({ZENTRAKEEP_BIN, "oauth-once"}, o);
    QVERIFY2(fromKeychain.exit_code == 0, fromKeychain.err.c_str());
    QCOMPARE(authorizations(),
             (QStringList{"GET /api/oauth/usage", "Bearer AT-E2E", "GET /api/oauth/usage", "Bearer AT-E2E"}));
  }

  void cleanupTestCase() { keyring_.reset(); }
};

QTEST_MAIN(TestClaudeSignInEndToEnd)
#include "tst_ClaudeSignInEndToEnd.moc"
