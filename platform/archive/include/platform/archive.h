#pragma once
// Zip archives and folder copies, the part of `ditto` the apps use. (The
// namespace is `archives`: libarchive already owns the name `archive`.)
//
// Every operation reports failure as an error text of ours; no text of the
// archive library (which may quote entry names) is passed on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace archives {

/// The largest archive the apps take (an app bundle, zipped).
inline constexpr std::uint64_t kMaxArchiveBytes = 256ULL << 20;
/// How many bytes of file data one archive byte may unpack to, at most: far
/// above what code and resources compress by, far below a zip bomb's ratio.
inline constexpr std::uint64_t kMaxExpansion = 4;

/// Bounds on what one extraction may write. An archive past either bound
/// fails; what was written until then stays in the target folder.
struct ExtractLimits {
  std::uint64_t max_total_bytes = kMaxExpansion * kMaxArchiveBytes;  // 1 GiB of file data
  std::uint64_t max_entries = 200000;

  /// The bounds for an archive of at most `archive_bytes`.
  static constexpr ExtractLimits for_archive_cap(std::uint64_t archive_bytes) {
    return {.max_total_bytes = kMaxExpansion * archive_bytes, .max_entries = 200000};
  }
};

/// Unpacks the zip archive `zip` into the folder `dest`, created with its
/// parents when missing (like `ditto -x -k zip dest`). Entries keep their
/// permission bits (without set-id bits), directories and symbolic links.
/// An entry whose name is absolute or holds a ".." component, a hard link,
/// or a device, fifo or socket entry fails the whole extraction. Nothing is
/// ever written through a symbolic link: a later entry below a link that an
/// earlier entry made fails too.
std::expected<void, std::string> extract_zip(const std::filesystem::path& zip, const std::filesystem::path& dest,
                                             const ExtractLimits& limits = {});

/// Writes a zip archive of the folder `src` to `zip` (replacing it), with the
/// folder itself as the top-level entry (like `ditto -c -k --keepParent`).
/// Symbolic links are stored as links; entries are in sorted order.
std::expected<void, std::string> create_zip(const std::filesystem::path& src, const std::filesystem::path& zip);

/// Copies the folder `src` to `dst`, which must not exist yet, keeping
/// symbolic links as links and permission bits. On failure the partial copy
/// is removed.
std::expected<void, std::string> copy_folder(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace archives
