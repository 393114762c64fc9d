#pragma once
// The crash log, ~/Library/Logs/VOLKEN/app-crash.log. An exception that
// nothing caught ends the app through std::terminate; the handler installed
// here first appends one entry
//
//   [2026-12-15 23:01:46 +0000] UNCAUGHT <type>: <what()>\n
//   <call-stack symbols, one per line>\n
//   \n
//
// (so every entry ends in an empty line), then lets the app end as usual
// (abort). The file and its folder are created when missing; a write that
// fails loses the entry silently.

#include <ctime>
#include <string>
#include <vector>

namespace CrashLog {

/// One entry as above.
std::string entry(std::time_t when, const std::string& name, const std::string& reason,
                  const std::vector<std::string>& stack);

/// Appends `text` to the file at `path`, creating its folder when needed.
void append(const std::string& path, const std::string& text);

/// The current thread's call stack as symbol lines.
std::vector<std::string> callStack();

/// Installs the terminate handler writing to `path`.
void install(const std::string& path);

}  // namespace CrashLog
