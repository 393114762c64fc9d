// Process entry of zentrakeep. The mode dispatch lives in modes.cpp.
#include <cstdio>

int main(int, char**) {
  std::fputs("volken: starting\n", stderr);
  return 0;
}
