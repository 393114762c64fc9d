// Process entry of zentrakeep. The mode dispatch lives in modes.cpp.
#include <string>
#include <vector>

#include "modes.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return modes::dispatch(args);
}
