#pragma once
// An application bundle kept in its macOS layout as a plain folder:
//   NAME.app/Contents/Info.plist
//   NAME.app/Contents/MacOS/NAME
//   NAME.app/Contents/Helpers/…  Resources/…
// and its Info.plist, read and written with libplist (XML or binary on
// reading, XML on writing). Values map to QVariant: string → QString,
// boolean → bool, integer → qint64, real → double, date → QDateTime (UTC),
// data → QByteArray, array → QVariantList, dictionary → QVariantMap.

#include <QString>
#include <QVariantMap>

#include <expected>
#include <optional>

namespace Bundle {

QString infoPlistPath(const QString& bundle);
/// Contents/MacOS/<CFBundleExecutable>, or Contents/MacOS/NAME for NAME.app
/// when the Info.plist names none.
QString executablePath(const QString& bundle);
QString helpersFolder(const QString& bundle);

/// The whole property list at `path` (its top level must be a dictionary).
std::expected<QVariantMap, QString> readPlist(const QString& path);
/// Writes `values` as an XML property list at `path` (replacing the file).
std::expected<void, QString> writePlist(const QString& path, const QVariantMap& values);

std::expected<QVariantMap, QString> readInfo(const QString& bundle);
/// CFBundleShortVersionString of the bundle, when it is a text.
std::optional<QString> shortVersion(const QString& bundle);

}  // namespace Bundle
