// Process entry of zentrakeep. The mode dispatch lives in modes.cpp.
#include <csignal>
#include <string>
#include <vector>

#include "runtime/modes.h"

int main(int argc, char** argv) {
  // A reader that went away (a closed pipe on standard output or standard
  // error) shows as a write error where the write happens, never as death by
  // signal. Child processes get the default action back (platform/process).
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return modes::dispatch(args);
}
