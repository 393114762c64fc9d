/*
 * Builds the sealed list by walking the bundle, hashing each regular file with SHA-256 and
 * recording each link's target, then signs or checks that exact text with libsodium's Ed25519.
 * sign_bundle seals, signs and writes CodeResources and signature into the seal folder.
 * verify_bundle checks the stored signature over the stored list, then reseals the disk and
 * requires the two texts to be equal byte for byte. Because the walk skips the seal folder,
 * writing the signature never changes what is sealed.
 */
#include "platform/code_signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace code_signature {
namespace fs = std::filesystem;

namespace {

// Relative to the bundle root; seal() skips this folder, and both the writer and the verifier look
// for their two files here.
constexpr const char* kSealFolder = "Contents/_CodeSignature";
constexpr const char* kHeader = "volken-code-signature 1\n";
// A sealed list or signature file larger than this is not ours.
constexpr std::uintmax_t kMaxSealBytes = 32u << 20;

void init_sodium() {
  // sodium_init is idempotent and thread-safe; it fails only without a
  // usable random source, which key generation then reports.
  if (sodium_init() < 0) return;
}

// sodium_bin2hex writes a terminating NUL, so the buffer has one extra byte that pop_back drops;
// 32 bytes give 64 lower-case digits.
std::string to_hex(const unsigned char* data, std::size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

// Used for link targets, so any byte of the target, a space included, stays inside one word of its
// line.
std::string to_hex(const std::string& s) {
  return to_hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Requires exactly twice `size` digits with no separators allowed, so the key test's
// "ed25519-secret 1234" (4 digits, not 128) is refused.
bool from_hex(const std::string& hex, unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  if (hex.size() != size * 2) return false;
  return sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &got, nullptr) == 0 && got == size;
}

std::expected<std::string, std::string> read_small(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected("missing");
  if (size > kMaxSealBytes) return std::unexpected("too large");
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching end of file is the normal way the read ends, so only another stream failure counts as
  // unreadable.
  if (!in.good() && !in.eof()) return std::unexpected("unreadable");
  return data;
}

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail on a link, so only the regular file that lstat saw is hashed;
  // reading in 64 KiB chunks keeps large binaries out of memory.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected("unreadable file in bundle");
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than failing the seal.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected("unreadable file in bundle");
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&st, buf.data(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return to_hex(digest, sizeof digest);
}

/// The sealed list of what is on disk now.
std::expected<std::string, std::string> seal(const fs::path& bundle) {
  std::error_code ec;
  // symlink_status refuses a bundle path that is itself a link to a folder.
  if (!fs::is_directory(fs::symlink_status(bundle, ec))) return std::unexpected("not a bundle folder");
  struct Line {
    std::string path;
    std::string text;
  };
  std::vector<Line> lines;
  const fs::path seal_dir = bundle / kSealFolder;
  // With no options the walk does not follow links to folders, so such a link is sealed as one
  // link line and not walked.
  auto it = fs::recursive_directory_iterator(bundle, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    // disable_recursion_pending keeps the walk out of the seal folder, so CodeResources and
    // signature never appear in the list they describe.
    if (p == seal_dir) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = p.lexically_relative(bundle).generic_string();
    // A line break in a name would split its entry across two lines of the list, so sealing fails
    // instead.
    if (rel.find('\n') != std::string::npos || rel.find('\r') != std::string::npos) {
      return std::unexpected("file name with a line break in bundle");
    }
    struct stat st {};
    // lstat classifies the entry itself, never what a link points to.
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected("unreadable file in bundle");
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      auto target = fs::read_symlink(p, ec);
      if (ec) return std::unexpected("unreadable link in bundle");
      lines.push_back({rel, fmt::format("link {} {}\n", to_hex(target.native()), rel)});
    } else if (S_ISREG(st.st_mode)) {
      auto digest = sha256_file(p);
      if (!digest) return std::unexpected(digest.error());
      // Any of the three execute bits gives exec, so changing Info.plist from 0644 to 0755 changes
      // its line and breaks the seal.
      const char* kind = (st.st_mode & 0111) != 0 ? "exec" : "file";
      lines.push_back({rel, fmt::format("{} {} {}\n", kind, *digest, rel)});
    } else {
      return std::unexpected("special file in bundle");
    }
  }
  if (ec) return std::unexpected("cannot list bundle");
  // Sorting fixes one order whatever the listing order; comparison is bytewise, so
  // Contents/Helpers/zentrakeep comes before Contents/Info.plist.
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.path < b.path; });
  std::string out = kHeader;
  for (const auto& l : lines) out += l.text;
  return out;
}

// good() after close reports whether both the write and the flush succeeded.
bool write_whole(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return out.good();
}

}  // namespace

// The secret bytes are wiped from the stack once hexed; secret_hex still holds the key as text.
KeyPair generate_key_pair() {
  init_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  KeyPair keys{to_hex(pk, sizeof pk), to_hex(sk, sizeof sk)};
  sodium_memzero(sk, sizeof sk);
  return keys;
}

std::string key_file_text(const KeyPair& keys) {
  return fmt::format("ed25519-public {}\ned25519-secret {}\n", keys.public_hex, keys.secret_hex);
}

// Lines are found by prefix and the last of each wins; 15 is the prefix length with its space. The
// public key is always derived from the secret, and a stated one must match it exactly, letter
// case included.
std::expected<KeyPair, std::string> read_key_file(const fs::path& path) {
  auto text = read_small(path);
  if (!text) return std::unexpected("cannot read key file");
  KeyPair keys;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ed25519-public ", 0) == 0) keys.public_hex = line.substr(15);
    if (line.rfind("ed25519-secret ", 0) == 0) keys.secret_hex = line.substr(15);
  }
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  if (!from_hex(keys.secret_hex, sk, sizeof sk)) return std::unexpected("key file holds no secret key");
  init_sodium();
  crypto_sign_ed25519_sk_to_pk(pk, sk);
  sodium_memzero(sk, sizeof sk);
  const std::string derived = to_hex(pk, sizeof pk);
  if (!keys.public_hex.empty() && keys.public_hex != derived) {
    return std::unexpected("key file's public key does not match its secret key");
  }
  keys.public_hex = derived;
  return keys;
}

// Fails before touching disk on a bad key or an unsealable bundle; the public key written beside
// the signature is derived from the secret, not taken from keys.public_hex.
std::expected<void, std::string> sign_bundle(const fs::path& bundle, const KeyPair& keys) {
  init_sodium();
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (!from_hex(keys.secret_hex, sk, sizeof sk)) return std::unexpected("bad secret key");
  auto sealed = seal(bundle);
  if (!sealed) {
    sodium_memzero(sk, sizeof sk);
    return std::unexpected(sealed.error());
  }
  unsigned char sig[crypto_sign_BYTES];
  // The signature covers the exact bytes of the list, header included, and those same bytes are
  // written to CodeResources.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(), sk);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(pk, sk);
  sodium_memzero(sk, sizeof sk);

  std::error_code ec;
  const fs::path dir = bundle / kSealFolder;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create the signature folder");
  if (!write_whole(dir / "CodeResources", *sealed) ||
      !write_whole(dir / "signature",
                   fmt::format("ed25519 {} {}\n", to_hex(pk, sizeof pk), to_hex(sig, sizeof sig)))) {
    return std::unexpected("cannot write the signature");
  }
  return {};
}

// The stored list is never parsed: one whole-text comparison catches added, removed, changed and
// retyped entries at once.
std::expected<std::string, std::string> verify_bundle(const fs::path& bundle) {
  init_sodium();
  const fs::path dir = bundle / kSealFolder;
  std::error_code ec;
  if (fs::is_symlink(dir, ec) || fs::is_symlink(dir / "CodeResources", ec) || fs::is_symlink(dir / "signature", ec)) {
    return std::unexpected("signature is a link");
  }
  auto sealed = read_small(dir / "CodeResources");
  auto sig_line = read_small(dir / "signature");
  // A missing or oversized file of either kind reports the bundle as unsigned.
  if (!sealed || !sig_line) return std::unexpected("bundle is not signed");

  std::istringstream in(*sig_line);
  std::string word, pk_hex, sig_hex;
  in >> word >> pk_hex >> sig_hex;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sig[crypto_sign_BYTES];
  // Words are split on whitespace; "ed25519 zz" leaves sig_hex empty, so it fails here.
  if (word != "ed25519" || !from_hex(pk_hex, pk, sizeof pk) || !from_hex(sig_hex, sig, sizeof sig)) {
    return std::unexpected("malformed signature");
  }
  if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(), pk) !=
      0) {
    return std::unexpected("signature does not match the sealed list");
  }
  auto now = seal(bundle);
  if (!now) return std::unexpected(now.error());
  if (*now != *sealed) return std::unexpected("bundle contents differ from the sealed list");
  // The key is re-hexed from the parsed bytes, so the result is lower case even if the file had
  // upper-case digits.
  return to_hex(pk, sizeof pk);
}

std::expected<void, std::string> verify_bundle_signed_by(const fs::path& bundle, const std::string& public_hex) {
  auto signer = verify_bundle(bundle);
  if (!signer) return std::unexpected(signer.error());
  std::string want = public_hex;
  // verify_bundle always returns lower case, so lowering the wanted key lets an upper-case
  // argument match.
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
  if (*signer != want) return std::unexpected("bundle is signed by another maker");
  return {};
}

}  // namespace code_signature
