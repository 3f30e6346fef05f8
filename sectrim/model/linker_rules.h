// What the linker's default script does with an input section by its name,
// for each target: keeps it whatever refers to it, places it where garbage
// collection may drop it, or discards it. One table, in the script's order
// (the first pattern that matches a name is the one that places it); a test
// compares it with the script that `ld --verbose` prints.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

enum class linker_rule : uint8_t {
  none,       // no pattern of the script names it (an orphan)
  kept,       // KEEP: stays whatever refers to it
  collected,  // code or data that the linker's collection drops when nothing refers to it
  left,       // placed without KEEP, but not code or data that sectrim takes out (debug, tables)
  discarded,  // /DISCARD/
};

struct linker_rule_pattern {
  std::string_view pattern;  // as the script writes it; a final "*" matches any rest
  linker_rule rule;
  bool i386;   // in the script of the 32-bit target
  bool amd64;  // in the script of the 64-bit target
};

// The table, in the script's order.
const std::vector<linker_rule_pattern>& linker_rule_table();

// The rule of the first pattern that matches `section_name` for `machine`.
linker_rule rule_for_section(std::string_view section_name, uint16_t machine);

// The names that the default script defines itself (not through PROVIDE):
// the linker's definition wins over any input's, though an input that
// defines one is still pulled in for it.
const std::vector<std::string_view>& linker_script_symbols();
