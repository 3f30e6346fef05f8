// What the linker's LTO plugin tells lto-wrapper of each symbol of the LTO
// objects, decided from the walk of the plain link as GNU ld decides it:
// which definition prevails, whether anything outside the LTO code refers
// to it, what each reference resolved to. Written in the plugin's
// resolution file format.
#pragma once

#include <string>
#include <vector>

#include "sectrim/model/analysis.h"

enum class lto_resolution : uint8_t {
  undef,
  prevailing_def,
  prevailing_def_ironly,
  preempted_reg,
  preempted_ir,
  resolved_ir,
  resolved_exec,
  resolved_dyn,
  prevailing_def_ironly_exp,
};
// "UNDEF", "PREVAILING_DEF", ...: as the resolution file names it.
const char* resolution_name(lto_resolution r);

struct lto_file_resolution {
  std::string name;  // as the plugin names the file: a member as "library@0x<offset of its bytes>"
  const object_file* obj = nullptr;
  std::vector<lto_resolution> symbols;  // per symbol of its LTO symbol table
};

struct lto_link_facts {
  bool dll = false;  // the output is a DLL: definitions of default visibility may be seen outside
  // Names that something outside the objects asks for: -u, --require-defined,
  // the entry point, --save names (sectrim's own: kept from outside).
  std::vector<std::string> outside;
};

// The resolution of every LTO object and member the plain link reads, in
// the order the linker reads them. False, with the reason, when a
// resolution cannot be decided for certain (two definitions of one name
// the plugin may weigh otherwise, --wrap, a name twice in one table).
bool resolve_lto_symbols(const link_inputs& inputs, const analysis& run, const lto_link_facts& facts,
                         std::vector<lto_file_resolution>& out, std::string& why);

// The resolution file's text.
std::string resolution_text(const std::vector<lto_file_resolution>& files);
