/*
 * Writes log text to standard error and escapes outside text before it is quoted. line() builds
 * the whole line, line feed included, before handing it to write(). write() flushes stdio's stderr
 * buffer first and then passes the bytes to fd_io::write_all.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "platform/fd_io.h"
#include "platform/utf8.h"

namespace logs {

void write(std::string_view text) {
  // Anything still in stdio's buffer goes first, so the order holds.
  std::fflush(stderr);
  (void)fd_io::write_all(STDERR_FILENO, text);
}

void line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out += '\n';
  write(out);
}

// utf8::decode gives the code point and the number of bytes it used. Those bytes are copied
// unchanged unless the code point needs escaping.
std::string outside(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp;
    std::size_t n = utf8::decode(text, i, cp);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
          out += fmt::format("\\u{{{:x}}}", cp);
        else if (cp == 0xFFFD)
          out += "\xEF\xBF\xBD";
        else
          out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace logs
