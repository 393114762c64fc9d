/*
 * Exercises signing through the library and through the volken-codesign binary. A bundle with two
 * executables, a plain file, a name with a space and a relative link is signed, then checked for
 * its own maker and against another, after each kind of tampering, and through the tool's exit
 * codes and messages. Each use of make_bundle builds the tree in a fresh temporary folder.
 */
#include "platform/code_signature.h"

#include <gtest/gtest.h>

#include <functional>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Covers every sealed kind: exec through mode 0755, file, a path containing a space, and a link
// with a relative target.
fs::path make_bundle(const fs::path& at) {
  write_file(at / "Contents/MacOS/VOLKEN", "app binary");
  fs::permissions(at / "Contents/MacOS/VOLKEN", fs::perms(0755));
  write_file(at / "Contents/Helpers/zentrakeep", "engine binary");
  fs::permissions(at / "Contents/Helpers/zentrakeep", fs::perms(0755));
  write_file(at / "Contents/Info.plist", "<plist/>");
  write_file(at / "Contents/Resources/with space.txt", "x");
  fs::create_symlink("../Info.plist", at / "Contents/Resources/plist-link");
  return at;
}

}  // namespace

TEST(CodeSignature, SignedBundleVerifiesForItsMakerOnly) {
  TempDir t;
  const auto maker = code_signature::generate_key_pair();
  const auto other = code_signature::generate_key_pair();
  const fs::path app = make_bundle(t / "VOLKEN.app");

  // Before signing there is no seal folder, so the result is the unsigned message rather than a
  // content mismatch.
  auto unsigned_check = code_signature::verify_bundle(app);
  ASSERT_FALSE(unsigned_check);
  EXPECT_EQ(unsigned_check.error(), "bundle is not signed");

  ASSERT_TRUE(code_signature::sign_bundle(app, maker));
  auto signer = code_signature::verify_bundle(app);
  ASSERT_TRUE(signer) << signer.error();
  // The returned signer equals the generated public key because both are lower-case hex from
  // to_hex.
  EXPECT_EQ(*signer, maker.public_hex);
  EXPECT_TRUE(code_signature::verify_bundle_signed_by(app, maker.public_hex));

  auto wrong = code_signature::verify_bundle_signed_by(app, other.public_hex);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "bundle is signed by another maker");

  // Signing again (another maker re-signing a copy) replaces the signature.
  ASSERT_TRUE(code_signature::sign_bundle(app, other));
  // After re-signing, only the new key passes and the earlier maker is refused.
  EXPECT_TRUE(code_signature::verify_bundle_signed_by(app, other.public_hex));
  EXPECT_FALSE(code_signature::verify_bundle_signed_by(app, maker.public_hex));
}

TEST(CodeSignature, AnyChangeAfterSigningBreaksTheSeal) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> change;
  };
  // Each case makes one change after signing; a fresh bundle per case keeps the changes from
  // adding up.
  const std::vector<Case> cases = {
      {"content changed", [](const fs::path& a) { write_file(a / "Contents/Helpers/zentrakeep", "evil engine"); }},
      {"file added", [](const fs::path& a) { write_file(a / "Contents/Resources/extra", ""); }},
      {"file removed", [](const fs::path& a) { fs::remove(a / "Contents/Resources/with space.txt"); }},
      {"made executable",
       [](const fs::path& a) { fs::permissions(a / "Contents/Info.plist", fs::perms(0755)); }},
      {"link retargeted",
       [](const fs::path& a) {
         fs::remove(a / "Contents/Resources/plist-link");
         // Same link path, new target text, so the hex in its link line changes.
         fs::create_symlink("/etc/passwd", a / "Contents/Resources/plist-link");
       }},
      {"sealed list edited to match",
       [](const fs::path& a) {
         // The added file and the appended line agree, so a reseal would match the edited list,
         // but the stored signature no longer covers it.
         write_file(a / "Contents/Resources/extra", "");
         auto list = *testsupport::read_file(a / "Contents/_CodeSignature/CodeResources");
         list += "file e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 Contents/Resources/extra\n";
         write_file(a / "Contents/_CodeSignature/CodeResources", list);
       }},
      {"signature garbled", [](const fs::path& a) { write_file(a / "Contents/_CodeSignature/signature", "ed25519 zz"); }},
  };
  const auto keys = code_signature::generate_key_pair();
  for (const auto& c : cases) {
    TempDir t;
    const fs::path app = make_bundle(t / "VOLKEN.app");
    ASSERT_TRUE(code_signature::sign_bundle(app, keys)) << c.label;
    c.change(app);
    // Only failure is checked, not the message, since the cases fail at different steps of
    // verify_bundle.
    EXPECT_FALSE(code_signature::verify_bundle(app)) << c.label;
  }
}

TEST(CodeSignature, ToolMakesKeysSignsAndVerifies) {
  TempDir t;
  const fs::path app = make_bundle(t / "VOLKEN.app");
  // VOLKEN_CODESIGN_BIN is the tool's path given by the build; keygen here writes both the key
  // file and the public file.
  auto kg = testsupport::run({VOLKEN_CODESIGN_BIN, "keygen", (t / "k.key").string(), (t / "k.pub").string()});
  ASSERT_EQ(kg.exit_code, 0) << kg.err;
  // The key file must be readable and writable by its owner only.
  EXPECT_EQ(fs::status(t / "k.key").permissions() & fs::perms::all, fs::perms(0600));
  auto keys = code_signature::read_key_file(t / "k.key");
  ASSERT_TRUE(keys) << keys.error();
  // The public file holds the hex key and one newline.
  EXPECT_EQ(testsupport::read_file(t / "k.pub"), keys->public_hex + "\n");

  EXPECT_EQ(testsupport::run({VOLKEN_CODESIGN_BIN, "sign", app.string(), (t / "k.key").string()}).exit_code, 0);
  EXPECT_EQ(testsupport::run({VOLKEN_CODESIGN_BIN, "verify", app.string(), keys->public_hex}).exit_code, 0);
  write_file(app / "Contents/Info.plist", "<plist>changed</plist>");
  // Without a key argument the tool runs verify_bundle, exits 1 on failure and prints the
  // library's message to stderr.
  auto bad = testsupport::run({VOLKEN_CODESIGN_BIN, "verify", app.string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("bundle contents differ from the sealed list"), std::string::npos) << bad.err;

  write_file(t / "bad.key", "ed25519-secret 1234\n");
  EXPECT_FALSE(code_signature::read_key_file(t / "bad.key"));
  // Only the length of the trusted key is checked here.
  EXPECT_EQ(code_signature::maker_public_key().size(), 64u);
}
