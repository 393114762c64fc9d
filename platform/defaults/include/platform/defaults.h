#pragma once
// User defaults: the app's own settings domain, kept with QSettings in the
// native format of the platform (an INI file on Linux,
// $XDG_CONFIG_HOME/VOLKEN/VOLKEN.conf by default).
//
// The INI format keeps no value types, so a Boolean written as true reads
// back as the text "true". The typed readers below accept exactly what the
// writers store and give nothing for any other value, which callers treat as
// "absent or not of this type".

#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

class QSettings;

namespace defaults {

class Defaults {
 public:
  /// The app's own domain.
  Defaults();
  /// A domain kept in the file `path` (tests use a temporary file).
  explicit Defaults(const QString& path);
  ~Defaults();
  Defaults(const Defaults&) = delete;
  Defaults& operator=(const Defaults&) = delete;

  /// true / false stored by setBool (or a native Boolean), else nothing.
  std::optional<bool> boolValue(const QString& key) const;
  void setBool(const QString& key, bool value);

  /// A number stored by setDouble, else nothing.
  std::optional<double> doubleValue(const QString& key) const;
  void setDouble(const QString& key, double value);

  /// A text stored by setString, else nothing.
  std::optional<QString> stringValue(const QString& key) const;
  void setString(const QString& key, const QString& value);

  bool contains(const QString& key) const;
  void remove(const QString& key);
  /// Writes pending changes to the file now.
  void sync();

  QString fileName() const;

 private:
  std::unique_ptr<QSettings> settings_;
};

/// The shared instance of the app's own domain. Tests may point it at a
/// file of their own first with useFile().
Defaults& standard();
void useFile(const QString& path);

}  // namespace defaults
