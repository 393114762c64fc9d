#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "platform/fd_io.h"
#include "platform/home.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace files {
namespace {

// Closes the descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<Error> fail(int code) { return std::unexpected(Error{code}); }

}  // namespace

std::optional<fs::path> home() { return home::folder(); }

fs::path support_dir() { return home().value_or(fs::path(".")) / "Library" / "Application Support" / "VOLKEN"; }
fs::path config_dir() { return home().value_or(fs::path(".")) / ".config" / "zentrakeep"; }

fs::path status_file() { return support_dir() / "status.json"; }
fs::path transport_file() { return support_dir() / "transport.json"; }
fs::path command_file() { return support_dir() / "command.json"; }
fs::path wifi_networks_file() { return support_dir() / "wifi_networks.json"; }
fs::path ota_request_file() { return support_dir() / "ota-request"; }
fs::path ota_result_file() { return support_dir() / "ota-result"; }
fs::path ota_progress_file() { return support_dir() / "ota-progress"; }
fs::path preferred_unit_file() { return support_dir() / "preferred-unit"; }
fs::path cable_allowlist_file() { return support_dir() / "wired-flash-allowlist"; }
fs::path cable_disabled_file() { return support_dir() / "cable-disabled"; }
fs::path snapshot_cache_file() { return config_dir() / "snapshot-cache.json"; }
fs::path ble_address_file() { return config_dir() / "ble-address"; }
fs::path claude_credentials_file() { return support_dir() / "claude_oauth.json"; }
fs::path claude_code_credentials_file() { return home().value_or(fs::path(".")) / ".claude" / ".credentials.json"; }
fs::path codex_auth_file() { return home().value_or(fs::path(".")) / ".codex" / "auth.json"; }

std::string Error::text() const { return proc::os_error_text(code); }

std::expected<std::string, Error> read(const fs::path& path, std::size_t max_bytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(EFBIG);
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  // The file may grow or shrink while it is read: read until the end, but
  // never past the cap.
  for (;;) {
    if (have == out.size()) {
      if (out.size() > max_bytes) return fail(EFBIG);
      out.resize(std::min(max_bytes + 1, std::max<std::size_t>(out.size() * 2, 4096)));
    }
    ssize_t k = ::read(f.fd, out.data() + have, out.size() - have);
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (k == 0) break;
    have += static_cast<std::size_t>(k);
  }
  if (have > max_bytes) return fail(EFBIG);
  out.resize(have);
  return out;
}

std::expected<void, Error> write_in_place(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW: a symbolic link in the file's place is refused (ELOOP), so no
  // write ever lands outside the folder; O_NONBLOCK: a FIFO is never waited on.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (f.fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  if (::ftruncate(f.fd, 0) != 0) return fail(errno);
  if (int err = fd_io::write_all(f.fd, bytes); err != 0) return fail(err);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  return {};
}

std::expected<void, Error> replace(const fs::path& path, std::string_view bytes, std::string_view temp_name) {
  static std::atomic<unsigned> serial{0};
  // The new file takes the old one's mode; a link in its place lends the
  // mode of what it points to (only looked at, never written).
  struct stat st {};
  bool existed = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // Unique per process and call unless named, so two threads replacing one
  // file never share a temporary file. A named one is made afresh: whatever
  // stood under its name (a link, a FIFO, another file's hard link) is
  // removed, never written through.
  std::string tmp = temp_name.empty()
                        ? fmt::format("{}.volken-tmp-{}-{}", path.string(), ::getpid(), serial.fetch_add(1))
                        : (path.parent_path() / temp_name).string();
  if (!temp_name.empty()) ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  existed ? (st.st_mode & 07777) : 0666);
  if (fd < 0) return fail(errno);
  auto give_up = [&](int err, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(err);
  };
  // The creation mode was filtered by the umask; give back the old mode.
  if (existed && ::fchmod(fd, st.st_mode & 07777) != 0) return give_up(errno, true);
  if (int err = fd_io::write_all(fd, bytes); err != 0) return give_up(err, true);
  if (::fsync(fd) != 0) return give_up(errno, true);
  if (::close(fd) != 0) return give_up(errno, false);
  // The rename puts the new file in the path's own place: a symbolic link
  // there is replaced by the file, and what it pointed to stays as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up(errno, false);
  return {};
}

bool write_file_in_place(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  return write_in_place(path, content).has_value();
}

}  // namespace files
