// The Native Messaging frame loop on a stream of any bytes: it ends without
// crashing, and what it wrote is whole frames of JSON replies, one for each
// whole inbound frame it read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "runtime/native_host.h"

namespace {

int memory_file(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  return fd;
}

// Replaces the file's content and rewinds it.
void refill(int fd, const std::uint8_t* data, std::size_t size) {
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  std::size_t off = 0;
  while (off < size) {
    ssize_t k = pwrite(fd, data + off, size - off, static_cast<off_t>(off));
    FUZZ_CHECK(k > 0);
    off += static_cast<std::size_t>(k);
  }
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
}

// Whole frames at the start of the input (4-byte native-order length, body
// within the cap), as the loop should see them.
std::size_t whole_frames(const std::uint8_t* data, std::size_t size, bool* ended_cleanly) {
  std::size_t n = 0, at = 0;
  for (;;) {
    if (size - at < 4) {
      *ended_cleanly = true;  // nothing, or a cut length prefix
      return n;
    }
    std::uint32_t len;
    std::memcpy(&len, data + at, 4);
    if (len > native_host::kMaxMessage || size - at - 4 < len) {
      *ended_cleanly = false;
      return n;
    }
    at += 4 + len;
    ++n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int in = memory_file("fuzz-native-in");
  static const int out = memory_file("fuzz-native-out");
  refill(in, data, size);
  refill(out, nullptr, 0);

  auto result = native_host::run(in, out, [](usage::UsageSnapshot&&) {});
  bool clean = false;
  std::size_t expected_replies = whole_frames(data, size, &clean);
  FUZZ_CHECK(result.has_value() == clean);

  off_t written = lseek(out, 0, SEEK_END);
  FUZZ_CHECK(written >= 0);
  std::string replies(static_cast<std::size_t>(written), '\0');
  FUZZ_CHECK(pread(out, replies.data(), replies.size(), 0) == written);
  std::size_t at = 0, count = 0;
  while (at < replies.size()) {
    FUZZ_CHECK(replies.size() - at >= 4);
    std::uint32_t len;
    std::memcpy(&len, replies.data() + at, 4);
    FUZZ_CHECK(len <= native_host::kMaxMessage && replies.size() - at - 4 >= len);
    auto reply = json_strict::parse(std::string_view(replies).substr(at + 4, len));
    FUZZ_CHECK(reply.has_value() && reply->kind == json_strict::Value::Kind::Object);
    at += 4 + len;
    ++count;
  }
  FUZZ_CHECK(count == expected_replies);
  return 0;
}
