// What a section's name tells, as the compiler, the assembler and the
// runtime give names: one table, read by every rule that a name decides.
// What the linker's default script does with a name is a table of its own
// (model/linker_rules), checked against the script itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum class section_meaning : uint8_t {
  item,               // one function or data item: ".text$f", ".rdata$s", ...
  unwind,             // a function's unwind data, named after it: ".pdata<S>" for ".text<S>"
  debug,              // debug information: refers to everything, keeps nothing alive
  acts_unreferenced,  // works without a reference: constructors, TLS, the runtime's tables, directives, resources
  import_data,        // a DLL's import data
  import_descriptor,  // a DLL's import directory entry: its place is the DLLs' load order
  lto,                // GCC's LTO code, which only the linker's plugin reads
  directives,         // the linker's options in an object
  compiler_ident,     // the compiler's version string, one per object
};

struct section_name_rule {
  std::string_view name;
  bool prefix;  // a name that begins so; else the name itself
  section_meaning meaning;
};

constexpr section_name_rule SECTION_NAMES[] = {
    {".text$", true, section_meaning::item},
    {".text.startup.", true, section_meaning::item},
    {".text.unlikely.", true, section_meaning::item},  // a function's cold part; its function refers to it
    {".rdata$", true, section_meaning::item},
    {".data$", true, section_meaning::item},
    {".pdata", true, section_meaning::unwind},
    {".xdata", true, section_meaning::unwind},
    {".eh_frame", true, section_meaning::unwind},
    {".debug_", true, section_meaning::debug},
    {".zdebug_", true, section_meaning::debug},
    {".ctor", true, section_meaning::acts_unreferenced},
    {".dtor", true, section_meaning::acts_unreferenced},
    {".CRT$X", true, section_meaning::acts_unreferenced},
    {".tls", true, section_meaning::acts_unreferenced},
    {".init", true, section_meaning::acts_unreferenced},
    {".fini", true, section_meaning::acts_unreferenced},
    {".drectve", true, section_meaning::acts_unreferenced},
    {".rsrc", true, section_meaning::acts_unreferenced},
    {".jcr", true, section_meaning::acts_unreferenced},
    {".idata$", true, section_meaning::import_data},
    {".idata$2", false, section_meaning::import_descriptor},
    {".gnu.lto_", true, section_meaning::lto},
    {".drectve", false, section_meaning::directives},
    {".rdata$zzz", false, section_meaning::compiler_ident},
};

// The length of the longest entry with `meaning` that `name` begins with (a
// prefix) or is, or 0.
size_t meaning_length(std::string_view name, section_meaning meaning);

inline bool means(std::string_view name, section_meaning meaning) { return meaning_length(name, meaning) > 0; }

// The length of the item prefix that `name` begins with, or 0.
inline size_t item_prefix_length(std::string_view name) { return meaning_length(name, section_meaning::item); }

inline bool is_debug_section(std::string_view name) { return means(name, section_meaning::debug); }

// Whether a library member's section does its work without a reference, so
// that it stays with its member.
inline bool acts_unreferenced(std::string_view name) { return means(name, section_meaning::acts_unreferenced); }
