#include "common/program_name.h"

#include <string>

namespace {
std::string& prefix() {
  static std::string value;
  return value;
}
}  // namespace

void set_program_name(const char* n) { prefix() = std::string(n) + ": "; }

const char* message_prefix() { return prefix().c_str(); }
