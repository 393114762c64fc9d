#pragma once
// The app's entry in the desktop's application menu: on Linux the form of
// being installed in the Applications folder. A desktop entry
// $XDG_DATA_HOME/applications/dev.volken.VOLKEN.desktop (else
// ~/.local/share/applications) whose Exec starts the bundle's executable and
// whose Icon is the bundle's own icon. The installer writes it for the
// bundle it installed; an app update rewrites it for the new bundle.

#include <QByteArray>
#include <QString>

#include <expected>
#include <optional>

namespace desktopentry {

inline constexpr const char* kFileName = "dev.volken.VOLKEN.desktop";
/// The icon inside a bundle, relative to the bundle folder.
inline constexpr const char* kBundleIcon = "Contents/Resources/VOLKEN.svg";

/// $XDG_DATA_HOME/applications when XDG_DATA_HOME is an absolute path,
/// else <home>/.local/share/applications.
QString applicationsFolder();
/// The entry's path in `folder`.
QString entryPath(const QString& folder);

/// The entry's text for the bundle at `bundlePath` (…/VOLKEN.app); nothing
/// when the path cannot be written into an entry (a control character other
/// than tab or line break, or no valid UTF-8).
std::optional<QByteArray> entryText(const QString& bundlePath);

/// Writes the entry for `bundlePath` into `folder` (normally
/// `applicationsFolder()`), replacing the old one whole: a menu reading the
/// folder sees the old or the new entry. Creates the folder. The error says
/// what could not be written.
std::expected<void, QString> write(const QString& bundlePath, const QString& folder);

}  // namespace desktopentry
