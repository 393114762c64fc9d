#include "UpdateController.h"

#include <fcntl.h>  // AT_FDCWD
#include <stdio.h>  // renameat2

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPropertyAnimation>
#include <QSaveFile>
#include <QScreen>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "Bundle.h"
#include "Paths.h"
#include "platform/archive.h"
#include "platform/code_signature.h"
#include "platform/defaults.h"
#include "platform/settings.h"
#include "platform/workspace.h"

namespace fs = std::filesystem;

namespace {

const QString kPendingFirmware = QStringLiteral("update.pendingFirmware");
const QString kAttemptAt = QStringLiteral("update.attemptAt");
constexpr qint64 kMaxSmallFile = 4 << 20;  // status.json, ota-progress, ota-result, the saved manifest


QString uuidText() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

/// A URL as the manifest names it: it must parse, and be absolute.
std::optional<QUrl> parseUrl(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() || (url.host().isEmpty() && !url.isLocalFile())) return std::nullopt;
  return url;
}

/// Whether an answer came from the server: a body, even of an HTTP error
/// status, counts; a transport failure (no connection, a time-out, a broken
/// transfer, TLS) does not.
bool answerArrived(QNetworkReply* reply) {
  const int code = static_cast<int>(reply->error());
  if (code == QNetworkReply::NoError) return true;
  const bool httpStatus = (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
  return httpStatus && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

std::optional<QByteArray> readSmall(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  if (f.size() > kMaxSmallFile) return std::nullopt;
  return f.read(kMaxSmallFile);
}

/// Reads one run of numerals: only ASCII digits that fit a signed 64-bit
/// value count; any other run (other scripts' numerals, fractions, a value
/// too large) is 0.
qint64 runValue(const std::u32string& run) {
  qint64 v = 0;
  for (char32_t c : run) {
    if (c < U'0' || c > U'9') return 0;
    const int d = static_cast<int>(c - U'0');
    if (v > (std::numeric_limits<qint64>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::vector<qint64> versionNumbers(const QString& text) {
  std::vector<qint64> out;
  std::u32string run;
  const QList<uint> points = text.toUcs4();
  for (uint cp : points) {
    if (QChar::isNumber(static_cast<char32_t>(cp))) {
      run.push_back(static_cast<char32_t>(cp));
    } else if (!run.empty()) {
      out.push_back(runValue(run));
      run.clear();
    }
  }
  if (!run.empty()) out.push_back(runValue(run));
  return out;
}

std::optional<QString> stringMember(const QJsonObject& o, const char* key) {
  auto it = o.constFind(QLatin1String(key));
  if (it == o.constEnd() || !it->isString()) return std::nullopt;
  return it->toString();
}

/// Replaces the bundle at `bundle` with a copy of `fresh`, so that the path
/// holds either the whole new bundle or the untouched old one: the copy is
/// made beside the old bundle and swapped in only once it is complete.
std::expected<void, std::string> replaceBundle(
    const fs::path& fresh, const fs::path& bundle,
    const std::function<std::expected<void, std::string>(const fs::path&, const fs::path&)>& copy) {
  if (bundle.empty() || !bundle.has_filename()) return std::unexpected("no running bundle");
  const std::string tag = uuidText().toStdString();
  const fs::path staged = bundle.parent_path() / ("." + bundle.filename().string() + ".new-" + tag);
  std::error_code ec;
  auto copied = copy(fresh, staged);
  if (!copied) {
    fs::remove_all(staged, ec);
    return std::unexpected(copied.error());
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(staged, ec);  // now the old bundle
    return {};
  }
  if (errno == ENOENT && !fs::exists(fs::symlink_status(bundle, ec))) {
    if (::rename(staged.c_str(), bundle.c_str()) == 0) return {};
    fs::remove_all(staged, ec);
    return std::unexpected("cannot move the new bundle into place");
  }
  // No atomic exchange on this file system: move the old bundle aside, the
  // new one in, and the old one back when that fails.
  const fs::path aside = bundle.parent_path() / ("." + bundle.filename().string() + ".old-" + tag);
  if (::rename(bundle.c_str(), aside.c_str()) != 0) {
    fs::remove_all(staged, ec);
    return std::unexpected("cannot move the old bundle aside");
  }
  if (::rename(staged.c_str(), bundle.c_str()) != 0) {
    ::rename(aside.c_str(), bundle.c_str());
    fs::remove_all(staged, ec);
    return std::unexpected("cannot move the new bundle into place");
  }
  fs::remove_all(aside, ec);
  return {};
}

}  // namespace

// ---------------------------------------------------------------- Manifest

std::optional<UpdateController::Manifest> UpdateController::Manifest::decode(const QByteArray& json) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject top = doc.object();
  const QJsonValue app = top.value(QLatin1String("app"));
  const QJsonValue fw = top.value(QLatin1String("firmware"));
  if (!app.isObject() || !fw.isObject()) return std::nullopt;
  Manifest m;
  auto av = stringMember(app.toObject(), "version");
  auto au = stringMember(app.toObject(), "url");
  auto fv = stringMember(fw.toObject(), "version");
  auto fu = stringMember(fw.toObject(), "url");
  auto fm = stringMember(fw.toObject(), "md5");
  if (!av || !au || !fv || !fu || !fm) return std::nullopt;
  m.app = {*av, *au};
  m.firmware = {*fv, *fu, *fm};
  const QJsonValue notes = top.value(QLatin1String("notes"));
  if (notes.isString()) {
    m.notes = notes.toString();
  } else if (!notes.isUndefined() && !notes.isNull()) {
    return std::nullopt;
  }
  return m;
}

QByteArray UpdateController::Manifest::encode() const {
  QJsonObject top;
  top.insert(QStringLiteral("app"), QJsonObject{{QStringLiteral("version"), app.version}, {QStringLiteral("url"), app.url}});
  top.insert(QStringLiteral("firmware"), QJsonObject{{QStringLiteral("version"), firmware.version},
                                                     {QStringLiteral("url"), firmware.url},
                                                     {QStringLiteral("md5"), firmware.md5}});
  if (notes) top.insert(QStringLiteral("notes"), *notes);
  return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

// ---------------------------------------------------------------- the controller

UpdateController::UpdateController(QObject* parent) : UpdateController(Options{}, parent) {}

UpdateController::UpdateController(Options options, QObject* parent) : QObject(parent), opt_(std::move(options)) {
  if (opt_.clock == nullptr) ownClock_ = std::make_unique<SystemUpdateClock>();
  clock_ = opt_.clock != nullptr ? opt_.clock : ownClock_.get();
  network_ = opt_.network != nullptr ? opt_.network : new QNetworkAccessManager(this);
  defaults_ = opt_.defaults != nullptr ? opt_.defaults : &defaults::standard();
  if (opt_.supportFolder.isEmpty()) opt_.supportFolder = Paths::supportFolder();
  if (opt_.bundlePath.isEmpty()) opt_.bundlePath = Paths::runningBundle();
  runningVersion_ = opt_.runningVersion ? *opt_.runningVersion : appVersion();
  if (opt_.trustedPublicKey.isEmpty()) opt_.trustedPublicKey = QString::fromStdString(code_signature::maker_public_key());
  manifestURL_ = opt_.manifestURL.isEmpty()
                     ? QUrl(QString::fromStdString(settings::update_url()) + QStringLiteral("/updates/update.json"))
                     : opt_.manifestURL;
  if (!opt_.terminate) opt_.terminate = [] { QCoreApplication::quit(); };
  if (!opt_.copyFolder) opt_.copyFolder = [](const fs::path& a, const fs::path& b) { return archives::copy_folder(a, b); };
}

UpdateController::~UpdateController() {
  if (statusPanel_) delete statusPanel_.data();
}

void UpdateController::setState(State s) {
  state_ = std::move(s);
  if (onChange) onChange();
}

QString UpdateController::supportFile(const QString& name) const { return opt_.supportFolder + QLatin1Char('/') + name; }

bool UpdateController::isNewer(const QString& candidate, const QString& than) {
  const auto a = versionNumbers(candidate);
  const auto b = versionNumbers(than);
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const qint64 x = i < a.size() ? a[i] : 0;
    const qint64 y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

QString UpdateController::appVersion() {
  const QString bundle = Paths::runningBundle();
  if (bundle.isEmpty()) return QStringLiteral("0");
  return Bundle::shortVersion(bundle).value_or(QStringLiteral("0"));
}

std::optional<QString> UpdateController::menuLine(const std::optional<QString>&) const {
  switch (state_.kind) {
    case State::Kind::idle:
      return std::nullopt;
    case State::Kind::available:
      if (isNewer(state_.manifest.app.version, runningVersion_)) {
        return QStringLiteral("Update available — VOLKEN %1").arg(state_.manifest.app.version);
      }
      return QStringLiteral("Gauge update available — firmware %1").arg(state_.manifest.firmware.version);
    case State::Kind::updatingApp:
      return QStringLiteral("Updating VOLKEN…");
    case State::Kind::updatingFirmware:
      return QStringLiteral("Updating gauge to %1…").arg(state_.text);
    case State::Kind::failed:
      return QStringLiteral("Update failed — %1").arg(state_.text);
  }
  return std::nullopt;
}

void UpdateController::checkIfDue(const std::optional<QString>& unitFirmware, bool force) {
  if (state_.kind == State::Kind::updatingFirmware || state_.kind == State::Kind::updatingApp) return;
  const QDateTime now = clock_->now();
  if (!force && lastCheck_.isValid()) {
    const double since = static_cast<double>(now.toMSecsSinceEpoch() - lastCheck_.toMSecsSinceEpoch()) / 1000.0;
    if (since <= kCheckInterval) return;
  }
  lastCheck_ = now;

  QNetworkRequest req(manifestURL_);
  req.setTransferTimeout(kManifestTimeoutMs);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  QNetworkReply* reply = network_->get(req);
  emit manifestRequested();
  QPointer<UpdateController> self(this);
  connect(reply, &QNetworkReply::finished, reply, [self, reply, unitFirmware] {
    reply->deleteLater();
    if (!self) return;
    // An error page or a foreign body is dropped: the next due check tries again.
    auto m = answerArrived(reply) ? Manifest::decode(reply->readAll()) : std::nullopt;
    if (m) {
      const bool appNewer = isNewer(m->app.version, self->runningVersion_);
      const bool firmwareNewer = unitFirmware && isNewer(m->firmware.version, *unitFirmware);
      self->setState(appNewer || firmwareNewer ? State::available(*m) : State::idle());
    }
    emit self->manifestHandled();
  });
}

// ---------------------------------------------------------------- gauge firmware

void UpdateController::stageFirmware(const Manifest& m) {
  const QString version = m.firmware.version;
  setState(State::updatingFirmware(version));
  enqueueStatus(QStringLiteral("Updating your gauge to %1 — keep it powered on").arg(version), std::nullopt);
  auto url = parseUrl(m.firmware.url);
  if (!url) {
    fail(QStringLiteral("bad firmware URL"));
    return;
  }
  QNetworkReply* reply = network_->get(QNetworkRequest(*url));
  QPointer<UpdateController> self(this);
  connect(reply, &QNetworkReply::finished, reply, [self, reply, m] {
    reply->deleteLater();
    if (!self) return;
    if (!answerArrived(reply)) {
      self->fail(QStringLiteral("firmware download error"));
      return;
    }
    const QByteArray data = reply->readAll();
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
    if (digest != m.firmware.md5.toLower()) {
      self->fail(QStringLiteral("firmware checksum mismatch"));
      return;
    }
    // The version names the image file: one that would reach outside the
    // support folder is refused.
    const QString& v = m.firmware.version;
    if (v.contains(QLatin1Char('/')) || v.contains(QChar(0))) {
      self->fail(QStringLiteral("cannot save firmware"));
      return;
    }
    QDir().mkpath(self->opt_.supportFolder);
    QFile out(self->supportFile(QStringLiteral("firmware-%1.bin").arg(v)));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(data) != data.size() || !out.flush()) {
      self->fail(QStringLiteral("cannot save firmware"));
      return;
    }
    out.close();
    self->defaults_->setString(kPendingFirmware, v);
    self->defaults_->sync();
    self->setState(State::updatingFirmware(v));
  });
}

void UpdateController::queueOta(const QString& imagePath, const QString& version) {
  defaults_->setDouble(kAttemptAt, static_cast<double>(clock_->now().toMSecsSinceEpoch()) / 1000.0);
  defaults_->sync();
  QFile::remove(supportFile(QStringLiteral("ota-result")));
  QFile::remove(supportFile(QStringLiteral("ota-progress")));
  QSaveFile request(supportFile(QStringLiteral("ota-request")));
  const QByteArray path = imagePath.toUtf8();
  if (!request.open(QIODevice::WriteOnly) || request.write(path) != path.size() || !request.commit()) {
    fail(QStringLiteral("cannot queue firmware"));
    return;
  }
  setState(State::updatingFirmware(version));
}

std::optional<double> UpdateController::attemptAtMs() const {
  auto secs = defaults_->doubleValue(kAttemptAt);
  if (!secs || !std::isfinite(*secs)) return std::nullopt;
  // Dates far outside any clock's range are clamped rather than overflowing.
  return std::clamp(*secs * 1000.0, -8.0e15, 8.0e15);
}

bool UpdateController::fresh(const QString& path, double attemptMs) const {
  QFileInfo info(path);
  if (!info.exists()) return false;
  const QDateTime modified = info.lastModified();
  if (!modified.isValid()) return false;
  // File times come from the kernel's coarse clock, a tick or so behind the
  // clock that dated the hand-over: an answer the engine writes right after
  // it must not be taken for a leftover of an earlier attempt.
  return static_cast<double>(modified.toMSecsSinceEpoch()) >= attemptMs - kFileClockSlackMs;
}

void UpdateController::handOver(const QString& version) {
  const QString image = supportFile(QStringLiteral("firmware-%1.bin").arg(version));
  if (QFileInfo::exists(image)) {
    queueOta(QFileInfo(image).absoluteFilePath(), version);
  } else {
    defaults_->remove(kPendingFirmware);
    defaults_->sync();
  }
}

void UpdateController::resumePendingFirmware(const std::optional<QString>& unitFirmware, bool bleConnected) {
  const auto pending = defaults_->stringValue(kPendingFirmware);
  if (!pending) return;
  const QString progressPath = supportFile(QStringLiteral("ota-progress"));
  const QString resultPath = supportFile(QStringLiteral("ota-result"));

  // Done: the unit runs the pending version or a later one.
  if (unitFirmware && !isNewer(*pending, *unitFirmware)) {
    defaults_->remove(kPendingFirmware);
    defaults_->remove(kAttemptAt);
    defaults_->sync();
    QFile::remove(progressPath);
    QFile::remove(resultPath);
    if (state_.kind == State::Kind::updatingFirmware) {
      setState(State::idle());
      enqueueStatus(QStringLiteral("Update complete — your gauge is on %1 ✓").arg(*unitFirmware), 9.0);
    }
    return;
  }

  const auto attempt = attemptAtMs();
  if (!attempt) {
    // First hand-over: only to a connected unit that is on power or charged enough.
    if (!bleConnected) return;
    bool onPower = false;
    qint64 battery = 0;
    if (auto raw = readSmall(supportFile(QStringLiteral("status.json")))) {
      const QJsonDocument doc = QJsonDocument::fromJson(*raw);
      if (doc.isObject()) {
        const QJsonObject o = doc.object();
        onPower = o.value(QLatin1String("unit_on_power")).toBool(false);
        const QJsonValue b = o.value(QLatin1String("unit_battery"));
        if (b.isDouble()) battery = static_cast<qint64>(std::clamp(b.toDouble(), -1.0e9, 1.0e9));
      }
    }
    if (!onPower && battery < kMinimumBattery) {
      enqueueStatus(QStringLiteral("Gauge update ready — plug your gauge in to start (battery %1%)").arg(battery),
                    std::nullopt);
      return;
    }
    handOver(*pending);
    return;
  }

  const double elapsed = (static_cast<double>(clock_->now().toMSecsSinceEpoch()) - *attempt) / 1000.0;
  auto show = [this](const QString& text, double progress) {
    if (pendingStatuses_.empty()) displayStatus(text, std::nullopt, progress);
  };
  auto giveUp = [this](const QString& reason) {
    defaults_->remove(kAttemptAt);
    defaults_->remove(kPendingFirmware);
    defaults_->sync();
    fail(reason);
  };

  // Files from an earlier attempt are never read as this one's.
  for (const QString& p : {progressPath, resultPath}) {
    if (QFileInfo::exists(p) && !fresh(p, *attempt)) QFile::remove(p);
  }

  if (fresh(resultPath, *attempt)) {
    if (auto raw = readSmall(resultPath)) {
      const QString text = QString::fromUtf8(*raw);
      const bool utf8 = text.toUtf8() == *raw;
      if (utf8 && text.startsWith(QLatin1String("ok"))) {
        if (elapsed <= kGaugeReportLimit) {
          show(QStringLiteral("Almost there — your gauge is restarting…"), -1);
        } else {
          giveUp(QStringLiteral("the gauge never reported back — try again, or power-cycle it"));
        }
        return;
      }
      if (utf8 && text.startsWith(QLatin1String("error"))) {
        giveUp(QStringLiteral("the gauge update didn't take — try again anytime"));
        return;
      }
    }
  }

  if (fresh(progressPath, *attempt)) {
    if (auto raw = readSmall(progressPath)) {
      const QJsonDocument doc = QJsonDocument::fromJson(*raw);
      const QJsonValue pctValue = doc.isObject() ? doc.object().value(QLatin1String("pct")) : QJsonValue();
      const double pctNumber = pctValue.toDouble(std::nan(""));
      if (pctValue.isDouble() && std::isfinite(pctNumber) && std::floor(pctNumber) == pctNumber &&
          std::fabs(pctNumber) < 9.0e15) {
        const auto pct = static_cast<qint64>(pctNumber);
        const QJsonValue via = doc.object().value(QLatin1String("via"));
        if (pct >= 100) {
          show(QStringLiteral("Almost there — your gauge is verifying and restarting…"), -1);
        } else if (via.isString() && via.toString() == QLatin1String("usb")) {
          show(QStringLiteral("Updating your gauge to %1 over the cable — %2%").arg(*pending, QString::number(pct)),
               static_cast<double>(pct) / 100.0);
        } else {
          show(QStringLiteral("Updating your gauge to %1 — %2%  ·  keep it powered on").arg(*pending, QString::number(pct)),
               static_cast<double>(pct) / 100.0);
        }
        return;
      }
    }
  }

  if (QFileInfo::exists(supportFile(QStringLiteral("ota-request")))) {
    show(QStringLiteral("Starting the gauge update…"), -1);
    return;
  }
  if (elapsed <= kGaugeReportLimit) {
    show(QStringLiteral("Updating your gauge…"), -1);
  } else {
    giveUp(QStringLiteral("the gauge update stalled — try again anytime"));
  }
}

// ---------------------------------------------------------------- app self-update

void UpdateController::updateApp(const Manifest& m) {
  setState(State::updatingApp());
  enqueueStatus(QStringLiteral("Downloading VOLKEN %1…").arg(m.app.version), std::nullopt);
  auto url = parseUrl(m.app.url);
  if (!url) {
    fail(QStringLiteral("bad app URL"));
    return;
  }
  const QString dest = QDir(QDir::tempPath()).filePath(QStringLiteral("volken-%1.zip").arg(uuidText()));
  auto file = std::make_shared<QFile>(dest);
  const bool opened = file->open(QIODevice::WriteOnly | QIODevice::Truncate);
  auto ok = std::make_shared<bool>(opened);
  QNetworkReply* reply = network_->get(QNetworkRequest(*url));
  connect(reply, &QNetworkReply::readyRead, reply, [reply, file, ok] {
    const QByteArray chunk = reply->readAll();
    if (*ok && file->write(chunk) != chunk.size()) *ok = false;
  });
  QPointer<UpdateController> self(this);
  connect(reply, &QNetworkReply::finished, reply, [self, reply, file, ok, dest, m] {
    reply->deleteLater();
    const QByteArray rest = reply->readAll();
    if (*ok && file->write(rest) != rest.size()) *ok = false;
    file->close();
    if (!self) return;
    if (!answerArrived(reply) || !*ok || !QFileInfo::exists(dest)) {
      QFile::remove(dest);
      self->fail(QStringLiteral("download error"));
      return;
    }
    self->installAppZip(dest, m);
  });
}

void UpdateController::installAppZip(const QString& zipPath, const Manifest& m) {
  const QString version = m.app.version;
  enqueueStatus(QStringLiteral("Installing VOLKEN %1… restarting in a moment").arg(version), std::nullopt);

  const fs::path work = fs::path(QDir::tempPath().toStdString()) / ("volken-update-" + uuidText().toStdString());
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) {
    fail(QStringLiteral("update error: %1").arg(QString::fromStdString(ec.message())));
    return;
  }
  if (!archives::extract_zip(zipPath.toStdString(), work)) {
    fail(QStringLiteral("unzip failed"));
    return;
  }
  const fs::path fresh = work / "VOLKEN.app";
  if (!fs::is_directory(fs::symlink_status(fresh, ec))) {
    fail(QStringLiteral("zip had no app"));
    return;
  }
  if (!code_signature::verify_bundle_signed_by(fresh, opt_.trustedPublicKey.toStdString())) {
    fail(QStringLiteral("signature check failed"));
    return;
  }
  const QString bundleVersion = Bundle::shortVersion(QString::fromStdString(fresh.string())).value_or(QStringLiteral("0"));
  if (bundleVersion != version) {
    fail(QStringLiteral("version mismatch in download"));
    return;
  }
  QDir().mkpath(opt_.supportFolder);
  {
    QFile saved(supportFile(QStringLiteral("update-manifest.json")));
    if (saved.open(QIODevice::WriteOnly | QIODevice::Truncate)) saved.write(m.encode());
  }
  if (!replaceBundle(fresh, opt_.bundlePath.toStdString(), opt_.copyFolder)) {
    fail(QStringLiteral("could not replace app"));
    return;
  }
  enqueueStatus(QStringLiteral("Update complete — you're on VOLKEN %1 ✓").arg(version), 9.0);
  relaunchWhenCardGone(opt_.bundlePath);
}

void UpdateController::relaunchWhenCardGone(const QString& bundlePath) {
  clock_->after(kRelaunchTick, this, [this, bundlePath] {
    if (statusPanel_ || !pendingStatuses_.empty()) {
      relaunchWhenCardGone(bundlePath);
      return;
    }
    (void)workspace::open_bundle(bundlePath.toStdString());  // a failed start still ends the app
    opt_.terminate();
  });
}

void UpdateController::continueAfterRelaunch(const std::optional<QString>& unitFirmware) {
  const QString path = supportFile(QStringLiteral("update-manifest.json"));
  auto raw = readSmall(path);
  if (!raw) return;
  auto m = Manifest::decode(*raw);
  if (!m) return;  // kept, and tried again at the next start
  QFile::remove(path);
  if (unitFirmware && isNewer(m->firmware.version, *unitFirmware)) stageFirmware(*m);
}

// ---------------------------------------------------------------- the status card

QString UpdateController::displayedText() const { return statusLabel_ ? statusLabel_->text() : QString(); }

void UpdateController::enqueueStatus(const QString& text, std::optional<double> fadeAfter) {
  // A caller that repeats itself faster than the card shows messages (the
  // "plug your gauge in" message at every status refresh) adds nothing while
  // the same message is still waiting at the end of the queue.
  if (!pendingStatuses_.empty() && pendingStatuses_.back().text == text &&
      pendingStatuses_.back().fadeAfter == fadeAfter) {
    return;
  }
  pendingStatuses_.push_back({text, fadeAfter});
  pumpStatusQueue();
}

void UpdateController::pumpStatusQueue() {
  if (swapScheduled_ || pendingStatuses_.empty()) return;
  const QDateTime now = clock_->now();
  const double elapsed = lastSwapAt_.isValid()
                             ? static_cast<double>(now.toMSecsSinceEpoch() - lastSwapAt_.toMSecsSinceEpoch()) / 1000.0
                             : std::numeric_limits<double>::infinity();
  if (statusPanel_ && elapsed < minHold_) {
    swapScheduled_ = true;
    clock_->after(minHold_ - elapsed + 0.05, this, [this] {
      swapScheduled_ = false;
      pumpStatusQueue();
    });
    return;
  }
  PendingStatus next = pendingStatuses_.front();
  pendingStatuses_.pop_front();
  lastSwapAt_ = now;
  displayStatus(next.text, next.fadeAfter, std::nullopt);
  if (!pendingStatuses_.empty()) pumpStatusQueue();
}

void UpdateController::buildStatusPanel() {
  auto* panel = new statuscard::StatusPanel();
  statusPanel_ = panel;
  statusCard_ = panel->card();
  statusDot_ = panel->dot();
  statusHeader_ = panel->header();
  statusLabel_ = panel->label();
  statusBarTrack_ = panel->barTrack();
  statusBarFill_ = panel->barFill();
}

void UpdateController::displayStatus(const QString& text, std::optional<double> fadeAfter,
                                     std::optional<double> progress) {
  const qint64 generation = ++fadeGeneration_;
  const QSize textSize = statuscard::measureMessage(text);
  const int W = std::max(textSize.width() + 36, progress ? 280 : 0);
  const int B = progress ? 14 : 0;
  const int H = textSize.height() + 16 + B + 36 - 2;

  if (!statusPanel_) buildStatusPanel();
  if (!statusPanel_) return;
  if (!statusLabel_ || !statusCard_ || !statusDot_ || !statusHeader_ || !statusBarTrack_ || !statusBarFill_) return;
  statuscard::StatusPanel* panel = statusPanel_;
  statusLabel_->setText(text);

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect visible = screen->availableGeometry();
    panel->setGeometry(visible.x() + visible.width() - W - 16, visible.y() + 12, W, H);
  } else {
    panel->resize(W, H);
  }
  // The layout is given with the origin at the bottom left; Qt's is the top
  // left, so y becomes H - y - height.
  auto place = [H](QWidget* w, int x, int y, int width, int height) { w->setGeometry(x, H - y - height, width, height); };
  place(statusCard_, 0, 0, W, H);
  place(statusDot_, 18, H - 26, 7, 7);
  place(statusHeader_, 32, H - 29, 100, 13);
  place(statusLabel_, 18, B + 14, textSize.width(), textSize.height());

  if (!progress) {
    panel->stopSweep();
    statusBarTrack_->hide();
    statusBarFill_->hide();
  } else {
    const double bar = W - 36;
    place(statusBarTrack_, 18, 14, W - 36, 4);
    statusBarTrack_->show();
    statusBarFill_->show();
    if (*progress < 0) {
      const double segment = std::max(bar * 0.28, 40.0);
      if (!panel->sweep()) {
        place(statusBarFill_, 18, 14, static_cast<int>(std::lround(segment)), 4);
        panel->startSweep(static_cast<int>(std::lround(bar - segment)));
      } else {
        statusBarFill_->resize(static_cast<int>(std::lround(segment)), 4);
      }
    } else {
      panel->stopSweep();
      const double width = std::max(bar * std::min(*progress, 1.0), 4.0);
      place(statusBarFill_, 18, 14, static_cast<int>(std::lround(width)), 4);
    }
  }

  auto animateOpacity = [this](double to, double seconds) {
    if (!statusPanel_) return;
    if (opacityAnimation_) static_cast<QPropertyAnimation*>(opacityAnimation_.data())->stop();
    auto* anim = new QPropertyAnimation(statusPanel_, "windowOpacity", statusPanel_);
    anim->setDuration(static_cast<int>(seconds * 1000));
    anim->setEndValue(to);
    opacityAnimation_ = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
  };
  if (panel->windowOpacity() < 1.0 || !panel->isVisible()) {
    panel->setWindowOpacity(0.0);
    panel->show();
    panel->raise();
    animateOpacity(1.0, kFadeIn);
  }

  if (fadeAfter) {
    clock_->after(*fadeAfter, this, [this, generation, animateOpacity] {
      if (fadeGeneration_ != generation || !statusPanel_) return;
      animateOpacity(0.0, kFadeOut);
      clock_->after(kFadeOut, this, [this, generation] {
        if (fadeGeneration_ != generation || !statusPanel_) return;
        statusPanel_->hide();
        statusPanel_->deleteLater();
        statusPanel_ = nullptr;
        statusLabel_ = nullptr;
        statusCard_ = nullptr;
        statusDot_ = nullptr;
        statusHeader_ = nullptr;
        statusBarTrack_ = nullptr;
        statusBarFill_ = nullptr;
      });
    });
  }
}

void UpdateController::fail(const QString& reason) {
  setState(State::failed(reason));
  enqueueStatus(QStringLiteral("Update failed — %1. Nothing was changed; try again anytime.").arg(reason), 8.0);
  defaults_->remove(kPendingFirmware);
  defaults_->sync();
  clock_->after(kFailedHold, this, [this] {
    if (state_.kind == State::Kind::failed) setState(State::idle());
  });
}
