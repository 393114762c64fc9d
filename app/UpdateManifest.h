#pragma once
// The update manifest the maker's update server publishes, and the version
// comparison the updater makes with it.

#include <QByteArray>
#include <QString>

#include <optional>

struct UpdateManifest {
  struct App {
    QString version;
    QString url;
    bool operator==(const App&) const = default;
  };
  struct Firmware {
    QString version;
    QString url;
    QString md5;
    bool operator==(const Firmware&) const = default;
  };
  App app;
  Firmware firmware;
  std::optional<QString> notes;

  /// Strict reading: `app` {version, url} and `firmware` {version, url,
  /// md5} are required and every listed key must be a JSON string; `notes`
  /// may be absent or null; keys not listed are ignored.
  static std::optional<UpdateManifest> decode(const QByteArray& json);
  /// Compact JSON with the keys app, firmware and notes (left out when none).
  QByteArray encode() const;
  bool operator==(const UpdateManifest&) const = default;
};

namespace updateversion {
/// True when `candidate` is the newer version (numeric runs compared in
/// order, missing ones counting as 0).
bool isNewer(const QString& candidate, const QString& than);
}  // namespace updateversion
