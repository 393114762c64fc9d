// The app's own update against real archives made here: download from the
// local server, unpack, signature and version checks, the bundle swap, the
// relaunch of the new version, and the saved manifest after the restart.
#include <QJsonArray>

#include "Bundle.h"
#include "DesktopEntry.h"
#include "platform/archive.h"
#include "platform/code_signature.h"
#include "update_fixture.h"

using State = UpdateController::State;
using Manifest = UpdateController::Manifest;
using namespace fixture;
namespace fs = std::filesystem;

namespace {

// A bundle whose program records that it started, and with which version.
void makeBundle(const fs::path& app, const std::optional<QString>& version, const std::string& marker) {
  // The Info.plist is written only when a version is given, so a nullopt version yields a bundle
  // with no plist at all; the "no-plist" row of refusedDownloads relies on that. The program and
  // payload.txt record the version, or "none".
  fs::create_directories(app / "Contents/MacOS");
  if (version) QVERIFY(Bundle::writePlist(q(app / "Contents/Info.plist"), {{"CFBundleShortVersionString", *version}}));
  // The script overwrites the marker with "started <version>" plus echo's newline, e.g. "started
  // 1.3\n", which is how tests tell which bundle was launched.
  testsupport::write_script(app / "Contents/MacOS/VOLKEN",
                            "#!/bin/sh\necho \"started " + version.value_or("none").toStdString() + "\" > '" + marker + "'\n");
  testsupport::write_file(app / "Contents/Resources/payload.txt", version.value_or("none").toStdString());
}

// Firmware is fixed at 2.1, so in savedManifestAfterTheRestart a unit on 2.0 is older and stages
// the gauge update, while a unit on 2.1 does not.
Manifest manifestFor(const QString& version, const QString& url) {
  Manifest m;
  m.app = {version, url};
  m.firmware = {"2.1", "http://127.0.0.1:1/fw.bin", "00"};
  m.notes = "notes travel along";
  return m;
}

}  // namespace

class TestAppUpdate : public QObject {
  Q_OBJECT
  UpdateServer srv;
  // Only maker's public key is trusted by rig(); stranger signs archives that must be refused.
  code_signature::KeyPair maker = code_signature::generate_key_pair();
  code_signature::KeyPair stranger = code_signature::generate_key_pair();

  struct Rig {
    std::unique_ptr<Updater> u;
    fs::path running;
    fs::path marker;
  };
  // Builds an Updater that reports version 1.2 and trusts maker, plus an installed 1.2 bundle
  // signed by maker. tweak runs after trustedPublicKey is set, so a tweak may override it.
  Rig rig(const std::function<void(UpdateController::Options&)>& tweak = {}) {
    Rig r;
    const QString key = QString::fromStdString(maker.public_hex);
    r.u = std::make_unique<Updater>("1.2", [&](UpdateController::Options& o) {
      o.trustedPublicKey = key;
      if (tweak) tweak(o);
    });
    // The running bundle and the marker both live under the Updater's own dir.
    r.running = r.u->dir / "Applications/VOLKEN.app";
    r.marker = r.u->dir / "started";
    makeBundle(r.running, QStringLiteral("1.2"), r.marker.string());
    code_signature::sign_bundle(r.running, maker);
    return r;
  }
  // An archive holding `name` at its top level, built and signed as asked.
  fs::path archiveOf(const Rig& r, const std::string& name, const std::optional<QString>& version,
                     const code_signature::KeyPair* signer) {
    // The source is removed first so files from an earlier archive of the same name do not carry
    // over; a null signer leaves the bundle unsigned.
    const fs::path src = r.u->dir / "build" / name;
    fs::remove_all(src);
    makeBundle(src, version, r.marker.string());
    if (signer) code_signature::sign_bundle(src, *signer);
    const fs::path zip = r.u->dir / (name + ".zip");
    // QVERIFY returns void on failure, which archiveOf cannot do since it returns a path, so the
    // macro sits in an immediately called lambda.
    [&] { QVERIFY(archives::create_zip(src, zip)); }();
    return zip;
  }
  // The old bundle must still report 1.2 and still verify, and its folder must hold exactly that
  // one entry and nothing left over from a failed swap.
  static void expectOldBundleKept(const Rig& r) {
    QCOMPARE(Bundle::shortVersion(q(r.running)), std::optional<QString>("1.2"));
    QVERIFY(code_signature::verify_bundle(r.running).has_value());
    QCOMPARE(fs::directory_iterator(r.running.parent_path()) == fs::directory_iterator(), false);
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(r.running.parent_path())) ++entries;
    QCOMPARE(entries, 1);  // no half-made copy left beside it
    QCOMPARE(r.u->terminated, 0);
  }

 private slots:
  void signedBundleReplacesTheRunningOneAndStarts_data() {
    QTest::addColumn<bool>("menuEntry");
    QTest::newRow("with a menu entry of an older install") << true;
    QTest::newRow("without a menu entry") << false;
  }
  void signedBundleReplacesTheRunningOneAndStarts() {
    QFETCH(bool, menuEntry);
    Rig r = rig();
    const fs::path entry = r.u->dir / "applications/dev.volken.VOLKEN.desktop";
    // A menu entry pointing at an unrelated path stands for an older install; after the update it
    // must point at the running bundle.
    if (menuEntry) QVERIFY(desktopentry::write("/old/place/VOLKEN.app", r.u->c->options().applicationsFolder));
    const fs::path zip = archiveOf(r, "VOLKEN.app", QStringLiteral("1.3"), &maker);
    srv.setRoutes(QJsonArray{QJsonObject{{"path", "/app.zip"}, {"body_file", q(zip)}}});
    UpdateController& c = *r.u->c;
    const Manifest m = manifestFor("1.3", srv.url("/app.zip"));
    // The controller is put in the available state with the manifest before updateApp is called.
    c.setState(State::available(m));
    c.updateApp(m);
    QCOMPARE(c.state().kind, State::Kind::updatingApp);
    QCOMPARE(c.displayedText(), QString::fromUtf8("Downloading VOLKEN 1.3…"));
    // Waits for two pending statuses or a failure; the next check rules out failure, and by then
    // the bundle on disk is already 1.3.
    QTRY_VERIFY_WITH_TIMEOUT(c.pendingStatuses().size() == 2 || c.state().kind == State::Kind::failed, 10000);
    QCOMPARE(c.state().kind, State::Kind::updatingApp);

    QCOMPARE(Bundle::shortVersion(q(r.running)), std::optional<QString>("1.3"));
    QVERIFY(code_signature::verify_bundle_signed_by(r.running, maker.public_hex).has_value());
    auto saved = testsupport::read_file(r.u->support / "update-manifest.json");
    QVERIFY(saved);
    QVERIFY(Manifest::decode(QByteArray::fromStdString(*saved)) == m);

    // On the fake clock: 3.05 s to the installing text, 3.05 s more to the completion text, 9 s
    // with no exit, then 1.3 s more for the fade before the app terminates.
    r.u->clock.advance(3.05);
    QCOMPARE(c.displayedText(), QString::fromUtf8("Installing VOLKEN 1.3… restarting in a moment"));
    r.u->clock.advance(3.05);
    QCOMPARE(c.displayedText(), QString::fromUtf8("Update complete — you're on VOLKEN 1.3 ✓"));
    r.u->clock.advance(9.0);
    QCOMPARE(r.u->terminated, 0);  // the card is still fading
    r.u->clock.advance(0.8 + 0.5);
    QCOMPARE(r.u->terminated, 1);
    // Termination must lead to a launch of the new bundle, whose script writes its own version
    // into the shared marker.
    QTRY_COMPARE_WITH_TIMEOUT(testsupport::read_file(r.marker), std::optional<std::string>("started 1.3\n"), 10000);
    QVERIFY(emptyFolder(r.u->dir / "tmp"));  // neither the download nor the work folder stays

    // The menu entry now starts the new bundle; none is made where the user has none.
    QCOMPARE(fs::exists(entry), menuEntry);
    if (menuEntry) {
      // The entry must match exactly what desktopentry::entryText makes for the running path, and
      // desktop-file-validate must print nothing.
      QCOMPARE(testsupport::read_file(entry), std::optional<std::string>(desktopentry::entryText(q(r.running))->toStdString()));
      const auto validated = testsupport::run({"desktop-file-validate", "--no-hints", entry.string()});
      QVERIFY2(validated.exit_code == 0 && validated.out.empty(), validated.out.c_str());
    }
  }

  void refusedDownloads_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("another maker") << "stranger" << "signature check failed";
    QTest::newRow("unsigned") << "unsigned" << "signature check failed";
    QTest::newRow("1.2.0 for 1.2") << "1.2.0" << "version mismatch in download";
    QTest::newRow("no Info.plist") << "no-plist" << "version mismatch in download";
    QTest::newRow("no VOLKEN.app") << "other-name" << "zip had no app";
    QTest::newRow("error page") << "error-page" << "unzip failed";
    QTest::newRow("dropped download") << "drop" << "download error";
    QTest::newRow("bad URL") << "bad-url" << "bad app URL";
  }
  void refusedDownloads() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    Rig r = rig();
    // For the 1.2.0 and no-plist rows the manifest asks for 1.2, so a download carrying 1.2.0, or
    // no version, does not match; the other rows build 1.3 and ask for 1.3.
    const QString want = kind == "1.2.0" || kind == "no-plist" ? "1.2" : "1.3";
    fs::path zip;
    if (kind == "stranger") zip = archiveOf(r, "VOLKEN.app", QStringLiteral("1.3"), &stranger);
    if (kind == "unsigned") zip = archiveOf(r, "VOLKEN.app", QStringLiteral("1.3"), nullptr);
    if (kind == "1.2.0") zip = archiveOf(r, "VOLKEN.app", QStringLiteral("1.2.0"), &maker);
    if (kind == "no-plist") zip = archiveOf(r, "VOLKEN.app", std::nullopt, &maker);
    if (kind == "other-name") zip = archiveOf(r, "Other.app", QStringLiteral("1.3"), &maker);
    // These two routes are always present; /app.zip is added only when a row built an archive.
    QJsonArray routes{QJsonObject{{"path", "/error-page"}, {"status", 404}, {"body", "<html>gone</html>"}},
                      QJsonObject{{"path", "/drop"}, {"close", true}}};
    if (!zip.empty()) routes.append(QJsonObject{{"path", "/app.zip"}, {"body_file", q(zip)}});
    srv.setRoutes(routes);
    // Rows without an archive fetch "/error-page" or "/drop"; the bad-url row uses "::no" instead
    // of a server address.
    const QString url = kind == "bad-url" ? "::no" : srv.url(zip.empty() ? "/" + kind : "/app.zip");

    r.u->c->updateApp(manifestFor(want, url));
    QTRY_VERIFY_WITH_TIMEOUT(r.u->c->state().kind == State::Kind::failed, 10000);
    QCOMPARE(r.u->c->state().text, reason);
    expectOldBundleKept(r);
    QVERIFY(!fs::exists(r.u->support / "update-manifest.json"));
    QVERIFY(emptyFolder(r.u->dir / "tmp"));
    // One minute later the failure has cleared back to idle without ending the app.
    r.u->clock.advance(60);
    QCOMPARE(r.u->c->state().kind, State::Kind::idle);
    QCOMPARE(r.u->terminated, 0);
  }

  // The copy step writes only Info.plist before it fails, leaving a partial bundle, so
  // expectOldBundleKept's single-entry check requires that partial copy to be gone.
  void copyFailingMidwayKeepsTheOldBundle() {
    Rig r = rig([](UpdateController::Options& o) {
      o.copyFolder = [](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
        std::error_code ec;
        fs::create_directories(to / "Contents", ec);
        fs::copy_file(from / "Contents/Info.plist", to / "Contents/Info.plist", ec);
        return std::unexpected("disk full");
      };
    });
    const fs::path zip = archiveOf(r, "VOLKEN.app", QStringLiteral("1.3"), &maker);
    // The archive is placed in tmp as if it had been downloaded, and installAppZip is called
    // directly without any download.
    const fs::path download = r.u->dir / "tmp/volken-download.zip";
    fs::rename(zip, download);
    r.u->c->installAppZip(q(download), manifestFor("1.3", "http://127.0.0.1:1/app.zip"));
    // Checked without waiting, so the failure is already reported when installAppZip returns.
    QCOMPARE(r.u->c->state().text, QString("could not replace app"));
    expectOldBundleKept(r);
    QVERIFY(emptyFolder(r.u->dir / "tmp"));
    // No manifest was saved, so the next start has nothing to continue.
    QVERIFY(!fs::exists(r.u->support / "update-manifest.json"));
    const QString support = q(r.u->support);
    // A later start on 1.3 shares the support folder; a unit on 2.0 would be older than the
    // manifest's 2.1, yet with no saved manifest nothing is staged.
    Updater next("1.3", [&](UpdateController::Options& o) { o.supportFolder = support; });
    next.c->continueAfterRelaunch(QStringLiteral("2.0"));
    QCOMPARE(next.c->state().kind, State::Kind::idle);
    QVERIFY(!next.defs.contains("update.pendingFirmware"));
    r.u->clock.advance(20);
    QCOMPARE(r.u->terminated, 0);
    // The old app still starts.
    auto run = testsupport::run({(r.running / "Contents/MacOS/VOLKEN").string()});
    QCOMPARE(run.exit_code, 0);
    QCOMPARE(testsupport::read_file(r.marker), std::optional<std::string>("started 1.2\n"));
  }

  // An archive past the download bound is abandoned with the download's
  // failure; one that unpacks past the bound proportionate to it fails at
  // unpacking. Neither leaves anything in the temporary folder.
  void oversizedArchives() {
    // overZip -1 puts the archive bound one byte below the archive size; 0 makes it equal, so the
    // download passes and only unpacking can fail.
    struct Case {
      const char* label;
      qint64 overZip;  // the archive bound, in bytes over the archive's own size
      bool announced;
      QString reason;
    };
    for (const Case& tc : {Case{"past the bound", -1, true, "download error"},
                           Case{"past the bound, unannounced", -1, false, "download error"},
                           Case{"unpacks past four times the bound", 0, true, "unzip failed"}}) {
      // A signed bundle holding 4 MiB of zeros: a few kB zipped.
      const fs::path src = srv.dir / "bomb/VOLKEN.app";
      fs::remove_all(srv.dir / "bomb");
      makeBundle(src, QStringLiteral("1.3"), (srv.dir / "started").string());
      testsupport::write_file(src / "Contents/Resources/zeros", std::string(4 << 20, '\0'));
      code_signature::sign_bundle(src, maker);
      const fs::path zip = srv.dir / "bomb.zip";
      QVERIFY(archives::create_zip(src, zip));
      const auto size = static_cast<qint64>(fs::file_size(zip));
      QVERIFY2(4 * size < (4 << 20), tc.label);
      const QString key = QString::fromStdString(maker.public_hex);
      // Built by hand instead of with rig() because the bound depends on the archive size; no
      // installed bundle is made.
      Rig r;
      r.u = std::make_unique<Updater>("1.2", [&](UpdateController::Options& o) {
        o.trustedPublicKey = key;
        o.maxAppArchiveBytes = size + tc.overZip;
      });
      // no_length drops the announced size, so the unannounced case must be stopped while the body
      // streams.
      srv.setRoutes(QJsonArray{QJsonObject{{"path", "/app.zip"}, {"body_file", q(zip)}, {"no_length", !tc.announced}}});

      r.u->c->updateApp(manifestFor("1.3", srv.url("/app.zip")));
      QTRY_VERIFY_WITH_TIMEOUT(r.u->c->state().kind == State::Kind::failed, 10000);
      QVERIFY2(r.u->c->state().text == tc.reason, qPrintable(QString(tc.label) + ": " + r.u->c->state().text));
      QVERIFY2(emptyFolder(r.u->dir / "tmp"), tc.label);
      QVERIFY(!fs::exists(r.u->support / "update-manifest.json"));
    }
  }

  void savedManifestAfterTheRestart() {
    // staged means the controller leaves idle; kept means the manifest file is still there
    // afterwards.
    struct Case {
      const char* label;
      std::optional<QString> unit;
      QByteArray saved;
      bool staged;
      bool kept;
    };
    const QByteArray good = manifestFor("1.3", "u").encode();
    const std::vector<Case> cases = {
        {"unit older: the gauge update begins", QString("2.0"), good, true, false},
        {"unit on it already", QString("2.1"), good, false, false},
        {"no unit version: just deleted", std::nullopt, good, false, false},
        {"undecodable: kept for the next start", QString("2.0"), "{\"app\":{\"version\":1}}", false, true},
    };
    for (const auto& tc : cases) {
      Updater u;
      // Each case gets a fresh Updater with the manifest written into its support folder before
      // continueAfterRelaunch reads it.
      testsupport::write_file(u.support / "update-manifest.json", tc.saved.toStdString());
      u.c->continueAfterRelaunch(tc.unit);
      QVERIFY2((u.c->state().kind != State::Kind::idle) == tc.staged, tc.label);
      QVERIFY2(fs::exists(u.support / "update-manifest.json") == tc.kept, tc.label);
    }
    Updater none;
    none.c->continueAfterRelaunch(QString("2.0"));  // no saved manifest: nothing happens
    // With no manifest the controller must report no change at all.
    QCOMPARE(none.changes, 0);
  }
};

QTEST_MAIN(TestAppUpdate)
#include "tst_app_update.moc"
