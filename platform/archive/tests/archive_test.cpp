/*
 * Exercises the archive operations end to end on real files in temporary folders. make_zip writes
 * raw archives with arbitrary entry names, so the extractor can be fed what create_zip never
 * produces: escaping names, links followed by entries below or over them, and oversized content.
 * Each hostile case runs in a fresh folder beside an outside file whose content must survive, and
 * the size tests compare error texts and the bytes left on disk with the limits.
 */
#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// One entry for make_zip, written exactly as given.
struct Item {
  std::string name;
  char kind;  // 'f' file, 'd' folder, 'l' link
  std::string data;  // file content, or link target
};

// Writes a zip holding exactly `items`, names as given (a hostile archive
// may hold anything).
void make_zip(const fs::path& zip, const std::vector<Item>& items) {
  std::unique_ptr<::archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(a.get());
  ASSERT_EQ(archive_write_open_filename(a.get(), zip.c_str()), ARCHIVE_OK);
  for (const auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    // Every entry gets 0644, whatever its kind.
    archive_entry_set_perm(e, 0644);
    if (it.kind == 'f') {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
    } else if (it.kind == 'd') {
      archive_entry_set_filetype(e, AE_IFDIR);
    } else {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, it.data.c_str());
    }
    ASSERT_EQ(archive_write_header(a.get(), e), ARCHIVE_OK);
    // Only file entries carry data; folders and links are header-only.
    if (it.kind == 'f') archive_write_data(a.get(), it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a.get());
}

}  // namespace

TEST(Archive, BundleRoundTripKeepsModesAndLinks) {
  TempDir t;
  const fs::path app = t / "src/VOLKEN.app";
  write_file(app / "Contents/MacOS/VOLKEN", "#!/bin/sh\necho hi\n");
  fs::permissions(app / "Contents/MacOS/VOLKEN", fs::perms(0755));
  write_file(app / "Contents/Info.plist", "<plist/>");
  fs::create_directories(app / "Contents/Resources/empty");
  // A relative target, so the round trip must keep the text unchanged rather than resolve it.
  fs::create_symlink("../Info.plist", app / "Contents/Resources/info-link");

  ASSERT_TRUE(archives::create_zip(app, t / "app.zip"));
  // "out/deep" does not exist yet, so extraction must create it with its parents. The top-level
  // "VOLKEN.app" comes from create_zip keeping the folder itself.
  auto r = archives::extract_zip(t / "app.zip", t / "out/deep");
  ASSERT_TRUE(r) << r.error();

  const fs::path got = t / "out/deep/VOLKEN.app";
  EXPECT_EQ(read_file(got / "Contents/MacOS/VOLKEN"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(fs::status(got / "Contents/MacOS/VOLKEN").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(got / "Contents/Info.plist").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_TRUE(fs::is_directory(got / "Contents/Resources/empty"));
  ASSERT_TRUE(fs::is_symlink(got / "Contents/Resources/info-link"));
  EXPECT_EQ(fs::read_symlink(got / "Contents/Resources/info-link"), "../Info.plist");

  // The copy keeps the same shape.
  ASSERT_TRUE(archives::copy_folder(got, t / "copy.app"));
  EXPECT_EQ(read_file(t / "copy.app/Contents/MacOS/VOLKEN"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(fs::status(t / "copy.app/Contents/MacOS/VOLKEN").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(fs::is_symlink(t / "copy.app/Contents/Resources/info-link"));
  // copy_folder refuses an existing dst before copying anything.
  EXPECT_FALSE(archives::copy_folder(got, t / "copy.app")) << "an existing target is never merged into";
}

TEST(Archive, HostileEntriesNeverReachOutside) {
  struct Case {
    const char* label;
    std::vector<Item> items;
  };
  // In "file through a linked folder", the walk to ln fails on O_NOFOLLOW; in "file over a link",
  // the file open fails on the link at the leaf.
  const std::vector<Case> cases = {
      {"dot-dot", {{"../escaped", 'f', "x"}}},
      {"dot-dot inside", {{"a/../../escaped", 'f', "x"}}},
      {"absolute", {{"/tmp/volken-escaped-abs", 'f', "x"}}},
      {"file through a linked folder", {{"ln", 'l', "../outside"}, {"ln/escaped", 'f', "x"}}},
      {"file over a link", {{"ln", 'l', "../outside/escaped"}, {"ln", 'f', "x"}}},
  };
  for (const auto& c : cases) {
    TempDir t;
    // The outside folder exists so that links to "../outside" would really resolve if they were
    // followed.
    fs::create_directories(t / "outside");
    write_file(t / "outside/secret", "keep");
    make_zip(t / "evil.zip", c.items);
    auto r = archives::extract_zip(t / "evil.zip", t / "dest");
    EXPECT_FALSE(r) << c.label;
    EXPECT_FALSE(fs::exists(t / "escaped")) << c.label;
    EXPECT_FALSE(fs::exists(t / "outside/escaped")) << c.label;
    EXPECT_EQ(read_file(t / "outside/secret"), "keep") << c.label;
  }
  // The absolute case names a real path, so it is checked once outside the loop.
  EXPECT_FALSE(fs::exists("/tmp/volken-escaped-abs"));
}

TEST(Archive, RefusesDamagedAndOversizedArchives) {
  TempDir t;
  // An error page saved as a zip must be refused rather than unpacked.
  write_file(t / "page.zip", "<html>502 Bad Gateway</html>");
  EXPECT_FALSE(archives::extract_zip(t / "page.zip", t / "a"));
  EXPECT_FALSE(archives::extract_zip(t / "missing.zip", t / "b"));

  // Two 600-byte files against a bound of 1000: the first fits, and the second's declared 600
  // exceeds the 400 left. A bound of 2000 takes both (1200), and max_entries 1 fails on the second
  // entry.
  make_zip(t / "big.zip", {{"f1", 'f', std::string(600, 'a')}, {"f2", 'f', std::string(600, 'b')}});
  auto r = archives::extract_zip(t / "big.zip", t / "c", {.max_total_bytes = 1000, .max_entries = 10});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "archive too large");
  EXPECT_TRUE(archives::extract_zip(t / "big.zip", t / "d", {.max_total_bytes = 2000, .max_entries = 10}));
  EXPECT_FALSE(archives::extract_zip(t / "big.zip", t / "e", {.max_total_bytes = 2000, .max_entries = 1}));
}

// A zip bomb (a small archive that unpacks to far more than its bound,
// with or without the sizes declared up front) stops within the bound that
// belongs to the archive cap.
TEST(Archive, BombStopsWithinTheBoundOfItsCap) {
  // A 1 MiB cap gives a 4 MiB bound, and the two 8 MiB entries of zeros hold 16 MiB.
  constexpr std::uint64_t cap = 1 << 20;
  const auto limits = archives::ExtractLimits::for_archive_cap(cap);
  ASSERT_EQ(limits.max_total_bytes, archives::kMaxExpansion * cap);
  const std::string zeros(8 << 20, '\0');
  for (const bool declared : {true, false}) {
    TempDir t;
    {
      std::unique_ptr<::archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
      archive_write_set_format_zip(a.get());
      archive_write_set_options(a.get(), "zip:compression=deflate");
      ASSERT_EQ(archive_write_open_filename(a.get(), (t / "bomb.zip").c_str()), ARCHIVE_OK);
      for (const char* name : {"VOLKEN.app/a", "VOLKEN.app/b"}) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_filetype(e, AE_IFREG);
        // With declared false, the writer is given no size for the entries, and the test then
        // checks only the bytes on disk against the bound.
        if (declared) archive_entry_set_size(e, static_cast<la_int64_t>(zeros.size()));
        ASSERT_EQ(archive_write_header(a.get(), e), ARCHIVE_OK);
        archive_write_data(a.get(), zeros.data(), zeros.size());
        archive_entry_free(e);
      }
      archive_write_close(a.get());
    }
    // Zeros deflate far below the cap, so the archive itself passes as one the apps would take.
    ASSERT_LT(fs::file_size(t / "bomb.zip"), cap) << declared;
    auto r = archives::extract_zip(t / "bomb.zip", t / "out", limits);
    ASSERT_FALSE(r) << declared;
    EXPECT_EQ(r.error(), "archive too large") << declared;
    std::uintmax_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(t / "out"))
      if (e.is_regular_file()) written += e.file_size();
    EXPECT_LE(written, limits.max_total_bytes) << declared;
    if (declared) {  // refused before a byte was written
      EXPECT_EQ(written, 0u);
    }
  }
}
