#pragma once
// Bundle signatures, in place of `codesign --verify --strict` and the
// designated requirement "signed by the same maker".
//
// A signed bundle holds Contents/_CodeSignature/CodeResources, the sealed
// list: a header line, then one line per file, link or executable in the
// bundle (outside _CodeSignature), sorted by path:
//
//   volken-code-signature 1
//   <kind> <hex> <path>
//
// kind "file" or "exec" (a regular file with any execute bit) with the
// SHA-256 of its content, or "link" with the link's target text in hex.
// Contents/_CodeSignature/signature holds one line
// "ed25519 <public key hex> <signature hex>", the detached Ed25519 signature
// of the CodeResources bytes. Folders are not sealed.
//
// Key files (`volken-codesign keygen`) hold the lines
// "ed25519-public <64 hex>" and "ed25519-secret <128 hex>".

#include <expected>
#include <filesystem>
#include <string>

namespace code_signature {

struct KeyPair {
  std::string public_hex;  // 32 bytes as 64 lower-case hex digits
  std::string secret_hex;  // libsodium's 64-byte secret key as 128 hex digits
};

KeyPair generate_key_pair();
std::string key_file_text(const KeyPair& keys);
/// Reads a key file; a file without a valid secret key is an error.
std::expected<KeyPair, std::string> read_key_file(const std::filesystem::path& path);

/// Seals the bundle folder and writes its signature (replacing an old one).
std::expected<void, std::string> sign_bundle(const std::filesystem::path& bundle, const KeyPair& keys);

/// The strict check: the signature is valid for the sealed list, and the
/// bundle on disk holds exactly the sealed files, links and digests, nothing
/// more and nothing less. The result is the signer's public key (hex).
std::expected<std::string, std::string> verify_bundle(const std::filesystem::path& bundle);

/// verify_bundle, and the signer is the holder of `public_hex`.
std::expected<void, std::string> verify_bundle_signed_by(const std::filesystem::path& bundle,
                                                         const std::string& public_hex);

/// The maker's public key that this build trusts (64 hex digits).
std::string maker_public_key();

}  // namespace code_signature
