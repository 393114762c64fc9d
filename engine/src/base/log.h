#pragma once
// The engine's standard-error log. Every line goes out in one write, so
// lines from several threads never mix. Texts that came from outside (file
// contents, command fields, peer answers, names) go through outside() before
// they are put in a line: control characters are shown escaped, so no input
// can end a line early or forge another one. The engine's own texts, and the
// system's error texts, are printed byte for byte.

#include <string>
#include <string_view>

namespace logs {

/// Writes `text` and a line feed to standard error. Write errors are ignored
/// (a closed standard error must not stop the engine).
void line(std::string_view text);
/// Writes `text` as it is (the caller's own line feeds included).
void write(std::string_view text);

/// `text` made safe to quote in a line: a backslash is doubled, NUL, tab,
/// line feed and carriage return show as \0 \t \n \r, every other control
/// character (C0, DEL, C1) and the line and paragraph separators as \u{XX},
/// and each ill-formed UTF-8 subpart as U+FFFD.
std::string outside(std::string_view text);

}  // namespace logs
