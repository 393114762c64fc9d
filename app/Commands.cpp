/*
 * Writes command objects as command.json in the support folder and keeps the confirmation-sound
 * preference in the standard defaults. writeTo writes a unique temporary file beside the target
 * and renames it over the target. A reader therefore sees either the previous file or the whole
 * new one, never a partial write.
 */
#include "Commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>

#include <cerrno>

#include "Paths.h"
#include "platform/defaults.h"

namespace Commands {

namespace {

const QString kSoundsKey = QStringLiteral("audio.confirmationSounds");

// write can take fewer bytes than asked for, so the loop advances by whatever was written. EINTR
// is retried, and any other error returns false.
bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool writeTo(const QString& path, const nlohmann::json& command) {
  QDir().mkpath(QFileInfo(path).absolutePath());

  std::string text;
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing it, so a bad text makes the
    // call fail.
    text = command.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return false;  // not serialisable (a text that is not UTF-8)
  }

  const QByteArray target = QFile::encodeName(path);
  QByteArray tmpl = target + ".XXXXXX";
  // mkstemp creates the file with mode 0600 from the start.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, text);
  // close runs even after a failed write, and its result is checked too.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmpl.constData(), target.constData()) == 0;
  // On any failure the temporary file is removed and the previous command.json stays as it was.
  if (!ok) ::unlink(tmpl.constData());
  return ok;
}

bool write(const nlohmann::json& command) {
  return writeTo(Paths::supportFile(QStringLiteral("command.json")), command);
}

// Without a stored value, sounds count as enabled.
bool confirmationSoundsEnabled() { return defaults::standard().boolValue(kSoundsKey).value_or(true); }

bool toggleConfirmationSounds() {
  const bool enabled = !confirmationSoundsEnabled();
  defaults::standard().setBool(kSoundsKey, enabled);
  defaults::standard().sync();
  // The preference is saved and synced before the command goes out; the write's result is not
  // checked.
  write({{"action", "confirmation_sounds"}, {"enabled", enabled}});
  return enabled;
}

void switchToBluetooth() { write({{"action", "bluetooth"}}); }

}  // namespace Commands
