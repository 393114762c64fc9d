/*
 * Implements the three archive operations over libarchive and POSIX calls. Extraction turns each
 * entry name into components with safe_components, then walks down from a descriptor of the target
 * folder one component at a time through open_parent and open_dir. Every folder is opened with
 * O_NOFOLLOW, so a symbolic link made by an earlier entry stops the walk instead of being
 * followed, and files and links are created relative to the final folder descriptor. Zipping lists
 * the folder, sorts the relative paths and writes each one with its lstat data. Copying defers to
 * std::filesystem::copy and removes the partial copy on error.
 */
#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/fd_io.h"

namespace archives {
namespace fs = std::filesystem;

namespace {

// Owns one descriptor and closes it on reset or destruction; a move hands the descriptor over and
// leaves -1 behind, so only the new owner closes it.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the very descriptor it is about to keep.
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

using ReadArchive = std::unique_ptr<::archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<::archive, decltype(&archive_write_free)>;

/// Splits an entry name into its components: empty and "." pieces are
/// dropped; an absolute name or a ".." piece makes it unsafe (nothing).
std::optional<std::vector<std::string>> safe_components(const char* name) {
  // An empty name and a leading slash are refused outright; a slash later in the name only splits,
  // so "a//b" gives {"a", "b"}.
  if (name == nullptr || *name == '\0' || *name == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&]() -> bool {
    // ".." is refused as a piece wherever it stands, so "a/../b" fails even though it would stay
    // inside; "..." and "..x" are ordinary names.
    if (cur == "..") return false;
    if (!cur.empty() && cur != ".") parts.push_back(cur);
    cur.clear();
    return true;
  };
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/') {
      if (!flush()) return std::nullopt;
    } else {
      cur.push_back(*p);
    }
  }
  // The last piece has no slash after it, so it is flushed here. For "dir/" that piece is empty
  // and dropped, giving {"dir"}, and "./" gives an empty list, which extract_zip skips.
  if (!flush()) return std::nullopt;
  return parts;
}

/// Opens (creating when missing) the folder `name` inside `parent`, never
/// following a link.
std::expected<Fd, std::string> open_dir(int parent, const std::string& name) {
  // O_NOFOLLOW makes a link named `name` fail rather than lead elsewhere; a plain file there fails
  // as not a folder, and both cases share one message below.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST is accepted because something may have appeared between the failed open and mkdirat;
    // the second open then decides whether it is a usable folder.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("cannot create folder ({})", std::strerror(errno)));
    }
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected("archive entry below a link or a file");
    return std::unexpected(fmt::format("cannot open folder ({})", std::strerror(errno)));
  }
  return Fd(fd);
}

/// Walks to the folder that holds the last component, creating folders.
std::expected<Fd, std::string> open_parent(int root, const std::vector<std::string>& parts) {
  // Works on a duplicate, so the caller's root descriptor stays open when cur is replaced or
  // destroyed.
  Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (cur.fd < 0) return std::unexpected("cannot open target folder");
  // Stops one short of the last component: for {"a", "b", "f"} it opens or creates a, then a/b,
  // and returns a/b. For a single component it returns the duplicate of root.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = open_dir(cur.fd, parts[i]);
    if (!next) return std::unexpected(next.error());
    cur = std::move(*next);
  }
  return cur;
}


}  // namespace

std::expected<void, std::string> extract_zip(const fs::path& zip, const fs::path& dest, const ExtractLimits& limits) {
  std::error_code ec;
  // Errors here are ignored; the open below reports a target that still cannot be used.
  fs::create_directories(dest, ec);
  // The target folder itself is opened by path; only the components below it are walked with
  // O_NOFOLLOW.
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return std::unexpected("cannot open target folder");

  ReadArchive in(archive_read_new(), archive_read_free);
  if (!in) return std::unexpected("out of memory");
  archive_read_support_format_zip(in.get());
  // The 64 KiB here is the block size libarchive reads the file in.
  if (archive_read_open_filename(in.get(), zip.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected("cannot open archive");
  }

  std::uint64_t total = 0;
  std::uint64_t count = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still lets the entry through; any other result except EOF ends the extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected("damaged archive");
    // The count rises before the name checks, so skipped entries such as "./" count too. With
    // max_entries 1, the second entry fails.
    if (++count > limits.max_entries) return std::unexpected("archive has too many entries");

    auto parts = safe_components(archive_entry_pathname(entry));
    if (!parts) return std::unexpected("archive entry outside the target folder");
    // Checked before the empty-name skip, so a hard-link entry fails whatever its name.
    if (archive_entry_hardlink(entry) != nullptr) return std::unexpected("archive holds a hard link");
    if (parts->empty()) continue;  // "./" and the like

    const mode_t type = archive_entry_filetype(entry);
    // Only the nine permission bits are kept, which drops the set-id and sticky bits; 0 falls back
    // to a default below.
    mode_t perm = archive_entry_perm(entry) & 0777;
    // The parent folders are created before the entry's type is looked at, so a special-file entry
    // that fails below still leaves its folders behind.
    auto parent = open_parent(root.fd, *parts);
    if (!parent) return std::unexpected(parent.error());
    const std::string& leaf = parts->back();

    if (type == AE_IFDIR) {
      // open_dir reuses a folder that already exists, so a folder entry that arrives after its
      // children does no harm. The mode always includes 0700 so later entries can still be written
      // inside: 0555 becomes 0755.
      auto dir = open_dir(parent->fd, leaf);
      if (!dir) return std::unexpected(dir.error());
      ::fchmod(dir->fd, (perm == 0 ? 0755 : perm) | 0700);
    } else if (type == AE_IFREG) {
      if (perm == 0) perm = 0644;
      // A declared size past the bound fails before anything is written.
      if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0 &&
          static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_total_bytes - total) {
        // This subtraction cannot wrap, since the copy loop fails as soon as total passes the
        // bound. Example: bound 1000, total 600, declared 600 > 400, so it fails here.
        return std::unexpected("archive too large");
      }
      // The file is created 0600 and gets its final mode only after the data is in, so a 0444
      // entry can still be written. O_NOFOLLOW turns a link at the leaf into ELOOP instead of
      // truncating the link's target.
      Fd out(::openat(parent->fd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.fd < 0) {
        if (errno == ELOOP) return std::unexpected("archive entry would write through a link");
        return std::unexpected(fmt::format("cannot write file ({})", std::strerror(errno)));
      }
      for (;;) {
        la_ssize_t n = archive_read_data(in.get(), buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) return std::unexpected("damaged archive");
        total += static_cast<std::uint64_t>(n);
        // Counted across all files. The chunk that crosses the bound is refused before it is
        // written, so at most max_total_bytes bytes of file data reach the disk.
        if (total > limits.max_total_bytes) return std::unexpected("archive too large");
        if (int err = fd_io::write_all(out.fd, std::string_view(reinterpret_cast<const char*>(buf.data()),
                                                                static_cast<std::size_t>(n)));
            err != 0) {
          return std::unexpected(fmt::format("cannot write file ({})", std::strerror(err)));
        }
      }
      ::fchmod(out.fd, perm);
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || *target == '\0') return std::unexpected("archive holds an empty link");
      struct stat st {};
      // Anything but a folder at the leaf, such as an earlier file or link, is removed so the
      // later link entry wins; if the removal fails, symlinkat below fails and reports it.
      if (::fstatat(parent->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return std::unexpected("archive link over a folder");
        ::unlinkat(parent->fd, leaf.c_str(), 0);
      }
      // The link text is stored as given, even when absolute or holding "..". During extraction it
      // is never followed: entries below it fail in open_dir, and files over it fail on
      // O_NOFOLLOW.
      if (::symlinkat(target, parent->fd, leaf.c_str()) != 0) {
        return std::unexpected(fmt::format("cannot create link ({})", std::strerror(errno)));
      }
    } else {
      return std::unexpected("archive holds a special file");
    }
  }
  return {};
}

std::expected<void, std::string> create_zip(const fs::path& src, const fs::path& zip) {
  std::error_code ec;
  // symlink_status makes a link to a folder count as not a folder.
  if (!fs::is_directory(fs::symlink_status(src, ec))) return std::unexpected("not a folder");
  std::vector<fs::path> items;
  // With directory_options::none, links to folders are listed but not descended into; the loop
  // stops at the first error, which is reported just below.
  for (auto it = fs::recursive_directory_iterator(src, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    items.push_back(it->path().lexically_relative(src));
  }
  if (ec) return std::unexpected("cannot list folder");
  // Path comparison goes component by component, so each folder sorts before everything below it
  // and is written first.
  std::sort(items.begin(), items.end());
  // For a src with a trailing slash the file name is empty, so the parent's is used:
  // "x/VOLKEN.app/" gives "VOLKEN.app".
  const fs::path top = src.filename().empty() ? src.parent_path().filename() : src.filename();
  // The empty path stands for src itself and comes first, which gives the top-level folder entry.
  items.insert(items.begin(), fs::path());

  fs::remove(zip, ec);
  WriteArchive out(archive_write_new(), archive_write_free);
  if (!out) return std::unexpected("out of memory");
  archive_write_set_format_zip(out.get());
  if (archive_write_open_filename(out.get(), zip.c_str()) != ARCHIVE_OK) {
    return std::unexpected("cannot create archive");
  }
  std::vector<char> buf(64 * 1024);
  for (const auto& rel : items) {
    const fs::path full = rel.empty() ? src : src / rel;
    struct stat st {};
    // lstat describes a link as a link, not as its target.
    if (::lstat(full.c_str(), &st) != 0) return std::unexpected("cannot read folder entry");
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    // Names use forward slashes: top "VOLKEN.app" with rel "Contents/Info.plist" gives
    // "VOLKEN.app/Contents/Info.plist"; folders get a trailing slash below.
    std::string name = (rel.empty() ? top : top / rel).generic_string();
    archive_entry_set_perm(e.get(), st.st_mode & 0777);
    archive_entry_set_mtime(e.get(), st.st_mtime, 0);
    if (S_ISDIR(st.st_mode)) {
      archive_entry_set_pathname(e.get(), (name + "/").c_str());
      archive_entry_set_filetype(e.get(), AE_IFDIR);
      archive_entry_set_size(e.get(), 0);
    } else if (S_ISLNK(st.st_mode)) {
      auto target = fs::read_symlink(full, ec);
      if (ec) return std::unexpected("cannot read link");
      archive_entry_set_pathname(e.get(), name.c_str());
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_set_symlink(e.get(), target.c_str());
      archive_entry_set_size(e.get(), 0);
    } else if (S_ISREG(st.st_mode)) {
      archive_entry_set_pathname(e.get(), name.c_str());
      archive_entry_set_filetype(e.get(), AE_IFREG);
      // The header declares the size lstat gave, and extract_zip checks that declared size against
      // its bound before writing.
      archive_entry_set_size(e.get(), st.st_size);
    } else {
      // No header is written, so the entry is absent from the archive.
      continue;  // sockets and the like have no place in a bundle
    }
    if (archive_write_header(out.get(), e.get()) != ARCHIVE_OK) return std::unexpected("cannot write archive");
    if (S_ISREG(st.st_mode)) {
      Fd in(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
      if (in.fd < 0) return std::unexpected("cannot read file");
      for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("cannot read file");
        if (n == 0) break;
        // archive_write_data returns the count it took, so anything short of n counts as a
        // failure.
        if (archive_write_data(out.get(), buf.data(), static_cast<std::size_t>(n)) != n) {
          return std::unexpected("cannot write archive");
        }
      }
    }
  }
  // Closing finishes the archive on disk; its result is checked here rather than left to the free
  // in the destructor, which would drop it.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected("cannot write archive");
  return {};
}

std::expected<void, std::string> copy_folder(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(src, ec))) return std::unexpected("not a folder");
  // symlink_status makes even a dangling link at dst count as existing.
  if (fs::exists(fs::symlink_status(dst, ec))) return std::unexpected("target exists");
  // copy_symlinks recreates links as links instead of copying what they point to.
  fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    // dst did not exist before the copy, so removing all of it clears only what this call made.
    fs::remove_all(dst, ignored);
    return std::unexpected(fmt::format("cannot copy folder ({})", ec.message()));
  }
  return {};
}

}  // namespace archives
