// Precondition checks that end the process with the condition, module and line.
#pragma once

[[noreturn]] void check_failed(const char* condition, const char* file, int line);

#define CHECK(condition) \
  ((condition) ? (void)0 : check_failed(#condition, __FILE__, __LINE__))
