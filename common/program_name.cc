/*
 * Keeps the program's name and its message prefix in function-local statics; pointers handed out
 * hold until the next set_program_name.
 */
#include "common/program_name.h"

#include <string>

namespace {
std::string& name() {
  static std::string value;
  return value;
}
std::string& prefix() {
  static std::string value;
  return value;
}
}  // namespace

void set_program_name(const char* n) {
  name() = n;
  prefix() = std::string(n) + ": ";
}

const char* program_name() { return name().c_str(); }

const char* message_prefix() { return prefix().c_str(); }
