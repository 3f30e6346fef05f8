/*
 * Flushes standard output before the failure message, so earlier output is kept, then aborts.
 */
#include "common/check.h"

#include <cstdio>
#include <cstdlib>

void check_failed(const char* condition, const char* file, int line) {
  std::fflush(stdout);
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
  std::abort();
}
