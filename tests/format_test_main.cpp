// The formatter's cases on the PC: lines on standard output, exit status 1 when
// a case failed.
#include <cstdio>

#include "format_cases.h"

int main() {
  return run_format_cases([](const char *line) { std::printf("%s\n", line); }) == 0 ? 0 : 1;
}
