/*
 * Records an uncaught exception in a log file just before the process aborts. `install` stores the
 * path and makes `onTerminate` the terminate handler. When terminate runs, the handler takes the
 * active exception's demangled type and its what() text, builds an entry stamped with the UTC time
 * and the current call stack, appends it and aborts. When the stored path is empty, nothing is
 * written, but the process still aborts.
 */
#include "CrashLog.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <typeinfo>

namespace CrashLog {

namespace {

std::string g_path;

// Falls back to the raw mangled name when demangling fails; the buffer that __cxa_demangle
// allocates is released with free.
std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

[[noreturn]] void onTerminate() {
  std::string name = "std::terminate";
  std::string reason;
  if (std::exception_ptr ex = std::current_exception()) {
    if (const std::type_info* t = abi::__cxa_current_exception_type()) name = demangle(t->name());
    // Rethrowing is the only way to reach what(); an exception not derived from std::exception
    // leaves the reason empty.
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
  } else {
    reason = "called without an active exception";
  }
  if (!g_path.empty()) append(g_path, entry(std::time(nullptr), name, reason, callStack()));
  std::abort();
}

}  // namespace

std::string entry(std::time_t when, const std::string& name, const std::string& reason,
                  const std::vector<std::string>& stack) {
  char stamp[64] = "";
  std::tm tm{};
  gmtime_r(&when, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &tm);
  std::string out = "[";
  out += stamp;
  out += "] UNCAUGHT ";
  out += name;
  out += ": ";
  out += reason;
  out += "\n";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i) out += "\n";
    out += stack[i];
  }
  out += "\n\n";
  return out;
}

// Opening is tried once as is; only when that fails are the parent folders created and the open
// tried again. A second failure drops the text.
void append(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (out) {
      out << text;
      return;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (out) out << text;
}

std::vector<std::string> callStack() {
  void* frames[64];
  // At most 64 frames are taken, so deeper stacks are cut off at the outer end.
  int n = backtrace(frames, 64);
  std::vector<std::string> lines;
  char** symbols = backtrace_symbols(frames, n);
  // backtrace_symbols returns one allocated block for every line, so a single free releases it.
  if (!symbols) return lines;
  for (int i = 0; i < n; ++i) lines.emplace_back(symbols[i]);
  std::free(symbols);
  return lines;
}

void install(const std::string& path) {
  g_path = path;
  std::set_terminate(onTerminate);
}

}  // namespace CrashLog
