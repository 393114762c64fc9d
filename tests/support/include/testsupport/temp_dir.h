#pragma once
// A temporary folder removed with everything in it when the object goes away,
// and small whole-file helpers for fixtures.

#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

/// Writes `content` to `path`, creating parent folders. Throws on failure.
void write_file(const std::filesystem::path& path, const std::string& content);
/// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
/// Writes an executable shell script (a stand-in tool on PATH).
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace testsupport
