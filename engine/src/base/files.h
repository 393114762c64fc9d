#pragma once
// The engine's file access: where its files are, one checked whole-file
// read, one in-place write and one atomic replace. Every file the engine
// reads or writes may be hostile (a folder, a FIFO, a device, a symbolic
// link out of the folder, something huge), so no module opens a file by
// itself: read() refuses what is not a regular file and anything larger than
// the caller's cap, and never blocks on a FIFO; the writers never block and
// never write through a symbolic link.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace files {

// ---- where ----------------------------------------------------------------

/// HOME when set and not empty, else the account's home from the user
/// database (thread-safe); nothing when neither gives a path.
std::optional<std::filesystem::path> home();
/// home (or ".") / "Library/Application Support/VOLKEN": the support folder
/// the engine shares with the menu-bar app.
std::filesystem::path support_dir();
/// home (or ".") / ".config/zentrakeep": the engine's own state.
std::filesystem::path config_dir();

/// Files in the support folder.
std::filesystem::path status_file();         ///< status.json
std::filesystem::path transport_file();      ///< transport.json
std::filesystem::path command_file();        ///< command.json
std::filesystem::path wifi_networks_file();  ///< wifi_networks.json
std::filesystem::path ota_request_file();    ///< ota-request
std::filesystem::path ota_result_file();     ///< ota-result
std::filesystem::path ota_progress_file();   ///< ota-progress
std::filesystem::path preferred_unit_file(); ///< preferred-unit
std::filesystem::path cable_allowlist_file();  ///< wired-flash-allowlist
std::filesystem::path cable_disabled_file();   ///< cable-disabled
/// Files in the engine's own folder.
std::filesystem::path snapshot_cache_file();  ///< snapshot-cache.json
std::filesystem::path ble_address_file();     ///< ble-address
/// The credential files: the apps' own in the support folder, Claude
/// Code's and the Codex CLI's in the home folder. Callers that need a real
/// home folder check home() first.
std::filesystem::path claude_credentials_file();       ///< support folder / claude_oauth.json
std::filesystem::path claude_code_credentials_file();  ///< home / .claude/.credentials.json
std::filesystem::path codex_auth_file();               ///< home / .codex/auth.json

// ---- reading ----------------------------------------------------------------

/// Cap for small control and state files (JSON records, one-line texts).
inline constexpr std::size_t kSmallFileMax = 1024 * 1024;

/// Why a read failed: an errno value. A folder is EISDIR, another kind of
/// file that is not regular (FIFO, device, socket) is EINVAL, a file over
/// the cap is EFBIG.
struct Error {
  int code = 0;
  /// The system's text with its number, e.g. "Is a directory (os error 21)".
  std::string text() const;
};

/// The whole content of a regular file of at most `max_bytes` bytes. The
/// file is opened without blocking (a FIFO is refused, not waited on) and
/// checked with fstat on the open descriptor, so no rename in between can
/// swap in another kind of file.
std::expected<std::string, Error> read(const std::filesystem::path& path, std::size_t max_bytes);

// ---- writing ----------------------------------------------------------------

/// Replaces a file's content in place (truncate and write), creating it when
/// missing. What is not a regular file is refused and never waited on or
/// written through: a symbolic link is ELOOP (its target stays as it was), a
/// FIFO without a reader ENXIO, one with a reader or a device EINVAL, a
/// folder EISDIR. The parent folder must exist. Errors are errno values.
std::expected<void, Error> write_in_place(const std::filesystem::path& path, std::string_view bytes);

/// write_in_place that first creates the parent folders; false on any
/// failure. For the engine's own files, which are tried again next time.
bool write_file_in_place(const std::filesystem::path& path, std::string_view content);

/// Replaces the file's content as one step: a temporary file beside it (with
/// the old file's mode when there was one), written whole and synced, then
/// renamed over it, so no reader and no crash ever sees half a file. A
/// symbolic link at the path is itself replaced by the new file, never
/// written through: what it points to stays as it was. The parent folder
/// must exist. The temporary file gets a name of its own per call, or
/// `temp_name` when one is given (whatever has that name is removed first).
/// Errors are errno values.
std::expected<void, Error> replace(const std::filesystem::path& path, std::string_view bytes,
                                   std::string_view temp_name = {});

}  // namespace files
