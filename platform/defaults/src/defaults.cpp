/*
 * Keeps typed settings in a QSettings store: Booleans are stored as native values, numbers as text
 * with a "d:" prefix and texts with an "s:" prefix. Each reader accepts only its own form, so a
 * value written by another setter reads as nothing. standard() creates the shared instance on
 * first use, and useFile() replaces it with one kept in a given file.
 */
#include "platform/defaults.h"

#include <QSettings>

#include <cmath>

namespace defaults {

namespace {
// Texts carry a prefix so that a text reading "true" or "12" is never taken
// for a Boolean or a number, and a Boolean or number is never taken for a text.
const QString kTextPrefix = QStringLiteral("s:");
// Numbers are written as text with this prefix, so a number cannot be mistaken for a Boolean or a
// text.
const QString kNumberPrefix = QStringLiteral("d:");

std::unique_ptr<Defaults>& shared() {
  static std::unique_ptr<Defaults> instance;
  return instance;
}
}  // namespace

Defaults::Defaults()
    : settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                            QStringLiteral("VOLKEN"), QStringLiteral("VOLKEN"))) {}

Defaults::Defaults(const QString& path) : settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

Defaults::~Defaults() = default;

std::optional<bool> Defaults::boolValue(const QString& key) const {
  QVariant v = settings_->value(key);
  // A Boolean reloaded from an INI file comes back as the text "true" or "false", so both forms
  // are accepted.
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  if (v.typeId() == QMetaType::QString) {
    QString s = v.toString();
    if (s == QLatin1String("true")) return true;
    if (s == QLatin1String("false")) return false;
  }
  return std::nullopt;
}

void Defaults::setBool(const QString& key, bool value) { settings_->setValue(key, value); }

std::optional<double> Defaults::doubleValue(const QString& key) const {
  QVariant v = settings_->value(key);
  if (v.typeId() == QMetaType::Double) return v.toDouble();
  // A number reloaded from the file is a QString such as "d:1765843200.25", so text is the usual
  // path here.
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  QString s = v.toString();
  if (!s.startsWith(kNumberPrefix)) return std::nullopt;
  bool ok = false;
  double d = s.mid(kNumberPrefix.size()).toDouble(&ok);
  // Text that parses but is not finite, such as an infinity or NaN, reads as absent.
  if (!ok || !std::isfinite(d)) return std::nullopt;
  return d;
}

void Defaults::setDouble(const QString& key, double value) {
  // 17 significant digits let every double read back as the same value.
  settings_->setValue(key, kNumberPrefix + QString::number(value, 'g', 17));
}

std::optional<QString> Defaults::stringValue(const QString& key) const {
  QVariant v = settings_->value(key);
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  QString s = v.toString();
  if (!s.startsWith(kTextPrefix)) return std::nullopt;
  return s.mid(kTextPrefix.size());
}

void Defaults::setString(const QString& key, const QString& value) { settings_->setValue(key, kTextPrefix + value); }

bool Defaults::contains(const QString& key) const { return settings_->contains(key); }

void Defaults::remove(const QString& key) { settings_->remove(key); }

void Defaults::sync() { settings_->sync(); }

QString Defaults::fileName() const { return settings_->fileName(); }

Defaults& standard() {
  auto& s = shared();
  // Created only on first use, so a useFile() call made beforehand decides which file is used.
  if (!s) s = std::make_unique<Defaults>();
  return *s;
}

void useFile(const QString& path) { shared() = std::make_unique<Defaults>(path); }

}  // namespace defaults
