// volken-codesign: makes signing keys, signs bundle folders and checks them.
//
//   volken-codesign keygen KEYFILE [PUBFILE]   new key pair (KEYFILE mode 0600)
//   volken-codesign sign BUNDLE KEYFILE        seal and sign a bundle
//   volken-codesign verify BUNDLE [PUBHEX]     strict check, optionally of the signer
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/code_signature.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: volken-codesign keygen KEYFILE [PUBFILE]\n"
               "       volken-codesign sign BUNDLE KEYFILE\n"
               "       volken-codesign verify BUNDLE [PUBLIC-KEY-HEX]\n");
  return 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "volken-codesign: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string cmd = argv[1];
  if (cmd == "keygen" && (argc == 3 || argc == 4)) {
    auto keys = code_signature::generate_key_pair();
    const std::string text = code_signature::key_file_text(keys);
    ::umask(077);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out.good() || ::chmod(argv[2], 0600) != 0) return fail("cannot write the key file");
    if (argc == 4) {
      std::ofstream pub(argv[3], std::ios::trunc);
      pub << keys.public_hex << "\n";
      if (!pub.good()) return fail("cannot write the public key file");
    }
    std::printf("%s\n", keys.public_hex.c_str());
    return 0;
  }
  if (cmd == "sign" && argc == 4) {
    auto keys = code_signature::read_key_file(argv[3]);
    if (!keys) return fail(keys.error());
    auto r = code_signature::sign_bundle(argv[2], *keys);
    if (!r) return fail(r.error());
    return 0;
  }
  if (cmd == "verify" && (argc == 3 || argc == 4)) {
    if (argc == 4) {
      auto r = code_signature::verify_bundle_signed_by(argv[2], argv[3]);
      if (!r) return fail(r.error());
      return 0;
    }
    auto r = code_signature::verify_bundle(argv[2]);
    if (!r) return fail(r.error());
    std::printf("signed by %s\n", r->c_str());
    return 0;
  }
  return usage();
}
