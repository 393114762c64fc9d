#include "DesktopEntry.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <string>

#include "Bundle.h"
#include "Paths.h"
#include "platform/login_item.h"

namespace desktopentry {
namespace {

// A string value of an entry: the escapes of the format for a backslash, a
// tab and the line breaks; no other control character can be written (the
// Exec line is quoted by login_item::quote_exec_argument, which follows the
// same rules; this tells whether it can be).
std::optional<std::string> stringValue(const std::string& raw) {
  std::string out;
  for (char c : raw) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        out += c;
    }
  }
  return out;
}

}  // namespace

QString applicationsFolder() {
  const QString data = qEnvironmentVariable("XDG_DATA_HOME");
  if (data.startsWith(u'/')) return QDir::cleanPath(data) + QStringLiteral("/applications");
  return Paths::home() + QStringLiteral("/.local/share/applications");
}

QString entryPath(const QString& folder) { return folder + u'/' + QLatin1String(kFileName); }

std::optional<QByteArray> entryText(const QString& bundlePath) {
  const QString bundle = QDir::cleanPath(bundlePath);
  const QByteArray executable = Bundle::executablePath(bundle).toUtf8();
  // A path that is not valid UTF-8 comes back from QString with U+FFFD.
  if (executable.contains("\xef\xbf\xbd")) return std::nullopt;
  // Exec: the executable as one quoted argument; Icon: a string value.
  auto exec = stringValue(executable.toStdString());
  auto icon = stringValue((bundle + u'/' + QLatin1String(kBundleIcon)).toUtf8().toStdString());
  if (!exec || !icon) return std::nullopt;
  return QByteArray("[Desktop Entry]\n"
                    "Type=Application\n"
                    "Name=VOLKEN\n"
                    "Exec=") +
         QByteArray::fromStdString(login_item::quote_exec_argument(executable.toStdString())) +
         "\nIcon=" + QByteArray::fromStdString(*icon) + "\nCategories=Utility;\nTerminal=false\n";
}

std::expected<void, QString> write(const QString& bundlePath, const QString& folder) {
  const auto text = entryText(bundlePath);
  if (!text) return std::unexpected(QStringLiteral("the app's path cannot be written into a desktop entry"));
  if (folder.isEmpty() || !QDir().mkpath(folder)) return std::unexpected(QStringLiteral("cannot create %1").arg(folder));
  QSaveFile out(entryPath(folder));
  if (!out.open(QIODevice::WriteOnly) || out.write(*text) != text->size() || !out.commit())
    return std::unexpected(QStringLiteral("cannot write %1").arg(entryPath(folder)));
  return {};
}

}  // namespace desktopentry
