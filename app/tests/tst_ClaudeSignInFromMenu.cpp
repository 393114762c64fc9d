// The whole Claude sign-in as a user meets it: "Sign in to Claude..." in the
// app's menu, the alerts (answered by script), the browser (a stand-in
// xdg-open), the token and usage endpoints (local fakes), the credential
// file and the keychain item (a headless gnome-keyring), and the real engine
// in the app's bundle, restarted once, whose next reading the menu shows.
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QUrlQuery>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Alert.h"
#include "AppDelegate.h"
#include "Engine.h"
#include "PrivateKeyring.h"
#include "TestHome.h"
#include "platform/keychain.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

QStringList menuTexts(QMenu* menu) {
  QStringList out;
  if (menu == nullptr) return out;
  for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("---") : a->text());
  return out;
}

QAction* menuItem(QMenu* menu, const QString& text) {
  if (menu == nullptr) return nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == text && a->isEnabled()) return a;
  return nullptr;
}

// argv[0] and the parent of a process, when it is not a zombie.
struct ProcInfo {
  std::string argv0;
  pid_t parent = 0;
};
std::optional<ProcInfo> procInfo(const fs::path& dir) {
  std::ifstream cmdline(dir / "cmdline");
  ProcInfo info;
  if (!std::getline(cmdline, info.argv0, '\0')) return std::nullopt;
  std::ifstream statFile(dir / "stat");
  std::string stat;
  std::getline(statFile, stat);
  // "pid (comm) S ppid ...": comm may hold anything, so read after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  rest >> state >> info.parent;
  if (state == 'Z' || state == 'X') return std::nullopt;
  return info;
}

// Engines started from `helper`: processes whose argv[0] is the helper path,
// not counting zombies nor an engine's own children between fork and exec.
int enginesRunning(const std::string& helper) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto info = procInfo(it->path());
    if (!info || info->argv0 != helper) continue;
    auto parent = procInfo(fs::path("/proc") / std::to_string(info->parent));
    if (parent && parent->argv0 == helper) continue;
    ++n;
  }
  return n;
}

// "METHOD path" and the Authorization header of each request in a fake's log.
QStringList requests(const fs::path& log) {
  QStringList out;
  std::istringstream in(testsupport::read_file(log).value_or(""));
  for (std::string line; std::getline(in, line);) {
    const QJsonObject req = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    QString authorization = QStringLiteral("(none)");
    for (const auto& h : req.value("headers").toArray())
      if (h.toArray().at(0).toString().toLower() == "authorization") authorization = h.toArray().at(1).toString();
    out << req.value("method").toString() + " " + req.value("path").toString() + " " + authorization;
  }
  return out;
}

// The Claude lines of the menu: from "Claude" to its sign-in item.
QStringList claudeSection(const QStringList& menu) {
  const qsizetype from = menu.indexOf("Claude");
  if (from < 0) return {};
  QStringList out;
  for (qsizetype i = from; i < menu.size() && menu[i] != "---"; ++i) out << menu[i];
  return out;
}

}  // namespace

class TestClaudeSignInFromMenu : public QObject {
  Q_OBJECT

  TestHome home_;
  testsupport::TempDir dir_;

 private slots:
  // Each case starts with an empty keyring (the last case's keyring is gone).
  void init() { fs::remove_all(home_.data_home() / "keyrings"); }

  void cleanup() {
    // What the engine said, when something went wrong.
    if (QTest::currentTestFailed())
      qWarning("engine log:\n%s", home_.read(home_.logs() + "/zentrakeep.log").constData());
  }

  void signInFromTheMenu() {
    PrivateKeyring keyring(home_);
    QVERIFY2(keyring.ok(), "gnome-keyring-daemon did not start");

    // A bundle of its own whose helper is the engine this project built, so
    // that its processes can be told apart from other tests' engines.
    const fs::path bundle = dir_ / "VOLKEN.app";
    fs::create_directories(bundle / "Contents/Helpers");
    fs::create_symlink(ZENTRAKEEP_BIN, bundle / "Contents/Helpers/zentrakeep");
    const std::string helper = (bundle / "Contents/Helpers/zentrakeep").string();

    // Claude Code runs, Codex does not; xdg-open notes the address it gets.
    // No `security` tool on PATH: keychain reads go to the Secret Service.
    testsupport::write_script(dir_ / "bin/pgrep", "#!/bin/sh\ncase \"$*\" in *claude*) echo 4242 ;; *) exit 1 ;; esac\n");
    const fs::path opened = dir_ / "opened";
    testsupport::write_script(dir_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + opened.string() +
                                                         ".tmp\" && mv \"" + opened.string() + ".tmp\" \"" +
                                                         opened.string() + "\"\n");
    qputenv("PATH", QByteArray::fromStdString((dir_ / "bin").string() + ":/usr/bin:/bin"));

    testsupport::FakeServer token(
        "claude_token_exchange.py",
        {"--body", R"({"access_token":"AT-MENU","refresh_token":"RT-MENU","expires_in":28800,"token_type":"Bearer"})",
         "--record", (dir_ / "token.jsonl").string()});
    testsupport::write_file(dir_ / "routes.json",
                            R"({"routes":[{"method":"GET","path":"/api/oauth/usage","json":)"
                            R"({"five_hour":{"utilization":42.0,"resets_at":"2099-01-01T00:00:00Z"},)"
                            R"("seven_day":{"utilization":7.0,"resets_at":"2099-01-02T00:00:00Z"}}}]})");
    testsupport::FakeServer usage("http_fake.py",
                                  {"--routes", (dir_ / "routes.json").string(), "--log", (dir_ / "usage.jsonl").string()});
    // The app reads its endpoints when it is made; the engine inherits them.
    qputenv("VOLKEN_CLAUDE_PLATFORM_URL", QByteArray::fromStdString(token.url()));
    qputenv("VOLKEN_CLAUDE_SIGNIN_URL", "http://127.0.0.1:9");
    qputenv("VOLKEN_ANTHROPIC_API_URL", QByteArray::fromStdString(usage.url()));
    qputenv("VOLKEN_CHATGPT_URL", QByteArray::fromStdString(usage.url()));
    qputenv("VOLKEN_LOOP_TIME_SCALE", "0.05");
    // The home's system bus leads nowhere: no BlueZ, so the engine delivers
    // on standard output.

    AppDelegate app(QString::fromStdString(bundle.string()));
    app.applicationDidFinishLaunching({"VOLKEN"});
    QVERIFY(app.engine()->process().has_value());
    const pid_t first = *app.engine()->process();
    QCOMPARE(enginesRunning(helper), 1);

    // The user opens the menu once the engine has reported: nothing to sign
    // in with yet.
    QTRY_VERIFY_WITH_TIMEOUT(menuTexts(app.menu()).contains("○  Searching for your unit…"), 20000);
    QCOMPARE(claudeSection(menuTexts(app.menu())),
             (QStringList{"Claude", "   Not signed in — choose Sign in to Claude", "Sign in to Claude..."}));
    QVERIFY(fs::exists(home_.supportFile("status.json").toStdString()));

    ScriptedAlertPresenter alerts;
    alerts.answerButton("Open Claude");
    QString address;
    alerts.answer([&](Alert& a) {
      // The browser gets the address in the background; wait for it.
      for (int i = 0; i < 500 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      address = QString::fromStdString(testsupport::read_file(opened).value_or(""));
      const QString state = QUrlQuery(QUrl(address)).queryItemValue("state");
      auto* field = qobject_cast<QLineEdit*>(a.accessoryView());
      if (field == nullptr || state.isEmpty()) return 1;  // Cancel
      field->setText("  code-from-browser#" + state + "  ");
      return 0;
    });
    alerts.answerButton("Done");
    menuItem(app.menu(), "Sign in to Claude...")->trigger();

    QTRY_COMPARE_WITH_TIMEOUT(alerts.shown().size(), size_t(3), 15000);
    QCOMPARE(alerts.shown()[0].message, QString("Sign in to Claude"));
    QCOMPARE(alerts.shown()[1].message, QString("Paste your Claude code"));
    QCOMPARE(alerts.shown()[2].message, QString("Claude is connected"));
    QVERIFY2(address.startsWith("http://127.0.0.1:9/cai/oauth/authorize?code=true&"), qPrintable(address));
    const QStringList exchanges = requests(dir_ / "token.jsonl");
    QCOMPARE(exchanges, QStringList{"POST /v1/oauth/token (none)"});

    // The credential file, private from the start, and the same record in
    // the keychain.
    const fs::path file = home_.supportFile("claude_oauth.json").toStdString();
    struct stat st{};
    QCOMPARE(::stat(file.c_str(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    const std::string record = testsupport::read_file(file).value_or("");
    QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(record)).object().value("accessToken").toString(),
             QString("AT-MENU"));
    auto secret = keychain::make_secret_service()->read_password("VOLKEN Claude OAuth");
    QVERIFY2(secret.has_value(), secret ? "" : secret.error().c_str());
    QCOMPARE(*secret, record);
    QCOMPARE(keychain::make_secret_service()->read_account("VOLKEN Claude OAuth"), std::optional<std::string>("default"));

    // The restart: a new engine, the old one gone, exactly one left running.
    QVERIFY(app.engine()->process().has_value());
    QVERIFY(*app.engine()->process() != first);
    QTRY_COMPARE_WITH_TIMEOUT(enginesRunning(helper), 1, 5000);

    // The new engine's reading, with the new token, in the menu.
    QTRY_VERIFY_WITH_TIMEOUT(claudeSection(menuTexts(app.menu())).value(1) == "   Session 42%      Week 7%", 30000);
    const QStringList claude = claudeSection(menuTexts(app.menu()));
    QCOMPARE(claude.size(), 4);
    QVERIFY2(claude[2].startsWith("   Resets in: session ") && claude[2].contains(" · week "), qPrintable(claude[2]));
    QCOMPARE(claude[3], QString("Reconnect Claude..."));
    const QStringList polls = requests(dir_ / "usage.jsonl");
    QVERIFY(!polls.isEmpty());
    for (const QString& poll : polls) QCOMPARE(poll, QString("GET /api/oauth/usage Bearer AT-MENU"));

    // Still one engine a while later: the stopped one is not relaunched.
    QTest::qWait(static_cast<int>(Engine::kRelaunchDelay.count()) + 500);
    QCOMPARE(enginesRunning(helper), 1);

    app.applicationWillTerminate();
    QTRY_COMPARE_WITH_TIMEOUT(enginesRunning(helper), 0, 5000);
  }

  // A token answer the engine could not read, or a huge one: the sign-in
  // fails with the reader's text and leaves neither file nor keychain item.
  void unreadableAnswersSaveNothing_data() {
    QTest::addColumn<QStringList>("fakeArgs");
    QTest::newRow("50 MB token answer") << QStringList{"--access-token-bytes", "50000000"};
    QTest::newRow("unpaired surrogate in the token")
        << QStringList{"--body", R"({"access_token":"AT-\ud800","refresh_token":"RT-1","expires_in":28800})"};
  }
  void unreadableAnswersSaveNothing() {
    QFETCH(QStringList, fakeArgs);
    PrivateKeyring keyring(home_);
    QVERIFY2(keyring.ok(), "gnome-keyring-daemon did not start");
    const fs::path bundle = dir_ / QTest::currentDataTag() / "VOLKEN.app";
    fs::create_directories(bundle / "Contents/Helpers");
    fs::create_symlink(ZENTRAKEEP_BIN, bundle / "Contents/Helpers/zentrakeep");
    const fs::path opened = dir_ / QTest::currentDataTag() / "opened";
    testsupport::write_script(dir_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + opened.string() +
                                                         ".tmp\" && mv \"" + opened.string() + ".tmp\" \"" +
                                                         opened.string() + "\"\n");
    qputenv("PATH", QByteArray::fromStdString((dir_ / "bin").string() + ":/usr/bin:/bin"));
    std::vector<std::string> args;
    for (const QString& a : fakeArgs) args.push_back(a.toStdString());
    testsupport::FakeServer token("claude_token_exchange.py", args);
    qputenv("VOLKEN_CLAUDE_PLATFORM_URL", QByteArray::fromStdString(token.url()));
    qputenv("VOLKEN_CLAUDE_SIGNIN_URL", "http://127.0.0.1:9");
    fs::remove(home_.supportFile("claude_oauth.json").toStdString());

    AppDelegate app(QString::fromStdString(bundle.string()));
    app.applicationDidFinishLaunching({"VOLKEN"});
    ScriptedAlertPresenter alerts;
    alerts.answerButton("Open Claude");
    alerts.answer([&](Alert& a) {
      for (int i = 0; i < 500 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const QString state =
          QUrlQuery(QUrl(QString::fromStdString(testsupport::read_file(opened).value_or("")))).queryItemValue("state");
      auto* field = qobject_cast<QLineEdit*>(a.accessoryView());
      if (field == nullptr || state.isEmpty()) return 1;
      field->setText("code#" + state);
      return 0;
    });
    alerts.answerButton("OK");
    QTRY_VERIFY_WITH_TIMEOUT(menuItem(app.menu(), "Sign in to Claude...") != nullptr, 20000);
    menuItem(app.menu(), "Sign in to Claude...")->trigger();

    QTRY_COMPARE_WITH_TIMEOUT(alerts.shown().size(), size_t(3), 30000);
    QCOMPARE(alerts.shown()[2].message, QString("The data couldn't be read because it isn't in the correct format."));
    QVERIFY(!fs::exists(home_.supportFile("claude_oauth.json").toStdString()));
    QVERIFY(!keychain::make_secret_service()->read_password("VOLKEN Claude OAuth").has_value());
    // The menu still offers the sign-in: nothing counts as connected.
    QVERIFY(menuItem(app.menu(), "Sign in to Claude...") != nullptr);
    app.applicationWillTerminate();
  }
};

QTEST_MAIN(TestClaudeSignInFromMenu)
#include "tst_ClaudeSignInFromMenu.moc"
