#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include <cerrno>

namespace regularfile {

std::optional<QByteArray> read(const QString& path, qint64 maxBytes) {
  if (maxBytes < 0) return std::nullopt;
  const QByteArray name = QFile::encodeName(path);
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for
  // one; O_NOCTTY: a terminal at the path never becomes ours.
  const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxBytes) return std::nullopt;

  // The file may grow while it is read: never more than maxBytes + 1.
  QByteArray out;
  out.resize(static_cast<qsizetype>(std::min<qint64>(st.st_size, maxBytes) + 1));
  qsizetype have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, out.data() + have, static_cast<size_t>(out.size() - have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += n;
    if (have > maxBytes) return std::nullopt;
    if (have == out.size()) out.resize(std::min<qsizetype>(out.size() * 2, static_cast<qsizetype>(maxBytes) + 1));
  }
  out.resize(have);
  return out;
}

}  // namespace regularfile
