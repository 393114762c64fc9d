// The application menu entry: where it goes, and that any bundle path the
// format can carry comes back whole from its Exec and Icon lines.
#include <QtTest>

#include <optional>
#include <string>

#include "DesktopEntry.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_home.h"

namespace {

// The value of `key` in the entry, read back as the format says: first the
// string escapes, then, for Exec, the quoting of one argument and "%%".
std::optional<std::string> readBack(const std::string& entry, const std::string& key, bool exec) {
  const auto at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + key.size() + 2;
  const std::string raw = entry.substr(from, entry.find('\n', from) - from);
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      value += raw[i];
      continue;
    }
    const char e = raw[++i];
    value += e == 's' ? ' ' : e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
  }
  if (!exec) return value;
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  std::string arg;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 2 < value.size() && std::string("\"`$\\").find(value[i + 1]) != std::string::npos) {
      arg += value[++i];
    } else if (c == '%') {
      if (value[i + 1] != '%') return std::nullopt;  // a field code
      arg += value[++i];
    } else if (std::string("\"`$\\").find(c) != std::string::npos) {
      return std::nullopt;  // must have been escaped
    } else {
      arg += c;
    }
  }
  return arg;
}

}  // namespace

class TestDesktopEntry : public QObject {
  Q_OBJECT

 private slots:
  void folder_data() {
    QTest::addColumn<QByteArray>("dataHome");
    QTest::addColumn<QString>("folder");
    QTest::newRow("XDG_DATA_HOME") << QByteArray("/data/home/") << "/data/home/applications";
    QTest::newRow("relative XDG_DATA_HOME is ignored") << QByteArray("data") << "/home/u/.local/share/applications";
    QTest::newRow("no XDG_DATA_HOME") << QByteArray() << "/home/u/.local/share/applications";
  }
  void folder() {
    QFETCH(QByteArray, dataHome);
    QFETCH(QString, folder);
    // Made up for the rule under test; the session puts back the test's own
    // HOME and XDG_DATA_HOME at the end of the case.
    testsupport::TestHome session;
    session.apply();
    qputenv("HOME", "/home/u");
    if (dataHome.isEmpty()) qunsetenv("XDG_DATA_HOME");
    else qputenv("XDG_DATA_HOME", dataHome);
    QCOMPARE(desktopentry::applicationsFolder(), folder);
    QCOMPARE(desktopentry::entryPath(folder), folder + "/dev.volken.VOLKEN.desktop");
  }

  void paths_data() {
    QTest::addColumn<QString>("bundle");
    QTest::newRow("plain") << "/Applications/VOLKEN.app";
    QTest::newRow("spaces") << "/home/a user/My Apps/VOLKEN.app";
    QTest::newRow("quoting characters") << "/x/$HOME `id` \"q\" \\b 'c'/VOLKEN.app";
    QTest::newRow("other reserved characters") << "/x/;&()#~|<>*?/VOLKEN.app";
    QTest::newRow("percent signs") << "/x/100% %f %%/VOLKEN.app";
    QTest::newRow("tab and line breaks") << "/x/a\tb\nc\rd/VOLKEN.app";
    QTest::newRow("beyond ASCII") << QString::fromUtf8("/home/j\u00f6rg/\u30a2\u30d7\u30ea/VOLKEN.app");
  }
  void paths() {
    QFETCH(QString, bundle);
    const auto text = desktopentry::entryText(bundle);
    QVERIFY(text);
    const std::string entry = text->toStdString();
    QCOMPARE(readBack(entry, "Exec", true), std::optional<std::string>((bundle + "/Contents/MacOS/VOLKEN").toStdString()));
    QCOMPARE(readBack(entry, "Icon", false),
             std::optional<std::string>((bundle + "/Contents/Resources/VOLKEN.svg").toStdString()));

    testsupport::TempDir dir;
    QVERIFY(desktopentry::write(bundle, QString::fromStdString((dir / "menu").string())));
    const auto validated =
        testsupport::run({"desktop-file-validate", "--no-hints", (dir / "menu/dev.volken.VOLKEN.desktop").string()});
    QVERIFY2(validated.exit_code == 0 && validated.out.empty(), validated.out.c_str());
  }

  // A path an entry cannot hold leaves the old entry as it was.
  void unwritablePaths() {
    testsupport::TempDir dir;
    const QString menu = QString::fromStdString((dir / "menu").string());
    QVERIFY(desktopentry::write("/Applications/VOLKEN.app", menu));
    const auto before = testsupport::read_file(dir / "menu/dev.volken.VOLKEN.desktop");
    for (const QString& bundle : {QStringLiteral("/x/a\x01" "b/VOLKEN.app"), QStringLiteral("/x/\x7f/VOLKEN.app"),
                                  QString::fromUtf8("/x/\xff/VOLKEN.app")}) {
      QVERIFY(!desktopentry::entryText(bundle));
      QVERIFY(!desktopentry::write(bundle, menu));
    }
    QCOMPARE(testsupport::read_file(dir / "menu/dev.volken.VOLKEN.desktop"), before);
  }
};

QTEST_MAIN(TestDesktopEntry)
#include "tst_desktop_entry.moc"
