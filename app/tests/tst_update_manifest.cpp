// Version comparison, the manifest record and the update line of the menu.
#include <QTest>

#include "UpdateController.h"
#include "platform/defaults.h"
#include "testsupport/temp_dir.h"

using Manifest = UpdateController::Manifest;

namespace {
// JSON written with single quotes, for readable tables.
QByteArray j(const char* text) {
  // Turns each ' into ", so the table rows can be written without escapes; the tables therefore
  // never contain a literal '.
  QByteArray b(text);
  b.replace('\'', '"');
  return b;
}
}  // namespace
using State = UpdateController::State;

class TestUpdateManifest : public QObject {
  Q_OBJECT
 private slots:
  // Numbers are compared part by part, with missing parts as 0: 1.2 equals 1.2.0, and 1.10 beats
  // 1.9. Non-digits separate runs, so "1.3-beta2" reads as 1.3.2 and is newer than 1.3.
  void isNewer_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("newer");
    QTest::newRow("1.10 > 1.9") << "1.10" << "1.9" << true;
    QTest::newRow("1.9 < 1.10") << "1.9" << "1.10" << false;
    QTest::newRow("1.2 == 1.2.0") << "1.2" << "1.2.0" << false;
    QTest::newRow("1.2.0 == 1.2") << "1.2.0" << "1.2" << false;
    QTest::newRow("2.0 == 2") << "2.0" << "2" << false;
    QTest::newRow("2.0.1 > 2") << "2.0.1" << "2" << true;
    QTest::newRow("10 > 9") << "10" << "9" << true;
    QTest::newRow("1.2 > 1.1.99") << "1.2" << "1.1.99" << true;
    QTest::newRow("release words") << "release 1.3" << "1.2" << true;
    QTest::newRow("beta number counts") << "1.3-beta2" << "1.3" << true;
    QTest::newRow("empty == no digits") << "" << "abc" << false;
    QTest::newRow("1 > empty") << "1" << "" << true;
    QTest::newRow("0.0 == empty") << "0.0" << "" << false;
    QTest::newRow("v-prefix") << "v2" << "1.9.9" << true;
    // Other scripts' numerals separate nothing and read as 0.
    QTest::newRow("arabic-indic run is 0") << QString::fromUtf8("1.\u0663") << "1.0" << false;
    // "1٣" is one run, read as 0, so it is not newer than 0.9.
    QTest::newRow("arabic-indic splits") << QString::fromUtf8("1\u0663") << "0.9" << false;
    QTest::newRow("superscript is numeric") << QString::fromUtf8("1.2\u00b2") << "1.2" << false;
    // A part too large for 64 bits reads as 0, so 1.99999999999999999999 is treated as 1.0 and
    // loses to 1.1.
    QTest::newRow("too large reads as 0") << "1.99999999999999999999" << "1.1" << false;
    QTest::newRow("int64 max") << "1.9223372036854775807" << "1.9223372036854775806" << true;
    QTest::newRow("int64 max + 1 is 0") << "1.9223372036854775808" << "1.1" << false;
  }
  void isNewer() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, newer);
    QCOMPARE(UpdateController::isNewer(a, b), newer);
  }

  void decode_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("ok");
    // A complete firmware member reused by most rows, so each row varies only the app member, the
    // notes or the top level.
    const QByteArray fw = j("'firmware':{'version':'2.1','url':'https://x/f.bin','md5':'ABC'}");
    QTest::newRow("full") << (j("{'app':{'version':'1.2','url':'https://x/a.zip'},") + fw + j(",'notes':'n'}")) << true;
    QTest::newRow("extra keys") << (j("{'app':{'version':'1.2','url':'u','size':5},'x':[1],") + fw + "}") << true;
    QTest::newRow("notes null") << (j("{'app':{'version':'1','url':'u'},") + fw + j(",'notes':null}")) << true;
    // Versions must be strings, notes a string or null, and firmware must have an md5.
    QTest::newRow("numeric version") << (j("{'app':{'version':1.2,'url':'u'},") + fw + "}") << false;
    QTest::newRow("notes number") << (j("{'app':{'version':'1','url':'u'},") + fw + j(",'notes':3}")) << false;
    QTest::newRow("no md5") << (j("{'app':{'version':'1','url':'u'},'firmware':{'version':'2','url':'u'}}"))
                            << false;
    QTest::newRow("no app") << ("{" + fw + "}") << false;
    QTest::newRow("app not object") << (j("{'app':'1.2',") + fw + "}") << false;
    // An HTML error page or a top-level array is not a manifest.
    QTest::newRow("error page") << QByteArray("<html>502</html>") << false;
    QTest::newRow("array") << QByteArray("[]") << false;
    QTest::newRow("invalid utf-8") << QByteArray("{\"app\":{\"version\":\"\xff\xfe\",\"url\":\"u\"},") + fw + "}"
                                   << false;
    // JSON forbids raw control bytes inside strings; escaped they are text.
    const QByteArray app = j("{'app':{'version':'1.2','url':'u'},");
    QTest::newRow("raw NUL in firmware.url")
        << (app + j("'firmware':{'version':'2.1','url':'https://x/f") + QByteArray(1, '\0') +
            j(".bin','md5':'ABC'}}"))
        << false;
    // Unescaped bytes below 0x20 inside a string reject the manifest; escaped ones and DEL (0x7f)
    // are accepted.
    QTest::newRow("raw tab in the version") << (j("{'app':{'version':'1.2\t','url':'u'},") + fw + "}") << false;
    QTest::newRow("raw line feed in notes") << (app + fw + j(",'notes':'a\nb'}")) << false;
    QTest::newRow("raw 0x1f in md5") << (app + j("'firmware':{'version':'2','url':'u','md5':'A\x1f'}}")) << false;
    QTest::newRow("escaped control bytes") << (app + fw + j(",'notes':'a\\u0000\\n\\u001f'}")) << true;
    QTest::newRow("DEL is no control byte") << (app + fw + j(",'notes':'a\x7f'}")) << true;
    // A lone high surrogate escape is rejected even though the JSON is otherwise well formed.
    QTest::newRow("unpaired surrogate escape") << (app + fw + j(",'notes':'\\ud800'}")) << false;
    // Any non-space text after the object rejects the whole manifest.
    QTest::newRow("bytes after the value") << (app + fw + "} x") << false;
  }
  void decode() {
    QFETCH(QByteArray, json);
    QFETCH(bool, ok);
    QCOMPARE(Manifest::decode(json).has_value(), ok);
  }

  void encodeRoundTrip() {
    // With notes unset, encode leaves the key out, and decode gives back an equal record.
    Manifest m{{"1.2", "https://x/a.zip"}, {"2.1", "https://x/f.bin", "abc"}, std::nullopt};
    const QByteArray plain = m.encode();
    QVERIFY(!plain.contains("notes"));
    QVERIFY(Manifest::decode(plain) == m);
    m.notes = "Fixes";
    QVERIFY(m.encode().contains(j("'notes':'Fixes'")));
    QVERIFY(Manifest::decode(m.encode()) == m);
    // Control characters in a value are written escaped and read back.
    m.notes = QStringLiteral("line\nbreak") + QChar(0) + QChar(0x1f);
    QVERIFY(Manifest::decode(m.encode()) == m);
  }

  void menuLine_data() {
    // The enum travels as an int because the test table stores the column as a plain int.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("appVersion");
    QTest::addColumn<QString>("line");
    QTest::newRow("idle") << int(State::Kind::idle) << "" << "";
    // With runningVersion 1.2, app 1.3 is newer and the app line is shown; app 1.2 is not newer,
    // so the firmware line is shown.
    QTest::newRow("app newer") << int(State::Kind::available) << "1.3"
                               << QString::fromUtf8("Update available \u2014 VOLKEN 1.3");
    QTest::newRow("firmware only") << int(State::Kind::available) << "1.2"
                                   << QString::fromUtf8("Gauge update available \u2014 firmware 2.1");
    QTest::newRow("updating app") << int(State::Kind::updatingApp) << "" << QString::fromUtf8("Updating VOLKEN\u2026");
    QTest::newRow("updating gauge") << int(State::Kind::updatingFirmware) << ""
                                    << QString::fromUtf8("Updating gauge to 2.1\u2026");
    QTest::newRow("failed") << int(State::Kind::failed) << "" << QString::fromUtf8("Update failed \u2014 unzip failed");
  }
  void menuLine() {
    QFETCH(int, kind);
    QFETCH(QString, appVersion);
    QFETCH(QString, line);
    testsupport::TempDir dir;
    // A defaults file in a temporary directory keeps the test from touching real preferences.
    defaults::Defaults defs(QString::fromStdString((dir / "d.conf").string()));
    UpdateController::Options o;
    o.defaults = &defs;
    o.supportFolder = QString::fromStdString(dir.path().string());
    o.runningVersion = QStringLiteral("1.2");
    UpdateController c(o);
    int changes = 0;
    c.onChange = [&] { ++changes; };
    Manifest m{{appVersion, "u"}, {"2.1", "u", "x"}, std::nullopt};
    switch (State::Kind(kind)) {
      case State::Kind::idle: c.setState(State::idle()); break;
      case State::Kind::available: c.setState(State::available(m)); break;
      case State::Kind::updatingApp: c.setState(State::updatingApp()); break;
      case State::Kind::updatingFirmware: c.setState(State::updatingFirmware("2.1")); break;
      case State::Kind::failed: c.setState(State::failed("unzip failed")); break;
    }
    // Every setState counts as one change, including setting idle on a fresh controller.
    QCOMPARE(changes, 1);
    QCOMPARE(c.menuLine(QStringLiteral("9.9")).value_or(QString()), line);
  }

  // Outside an app bundle there is no version to read, so appVersion reports "0".
  void appVersionOutsideABundleIsZero() { QCOMPARE(UpdateController::appVersion(), QStringLiteral("0")); }
};

QTEST_MAIN(TestUpdateManifest)
#include "tst_update_manifest.moc"
