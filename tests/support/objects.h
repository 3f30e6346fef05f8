// Real objects for the tests, made by the target's own assembler and
// compiler from sources that the tests write. A test that needs them skips
// itself where the cross tools are not installed.
#pragma once

#include <string>
#include <utility>
#include <vector>

// "i686" or "x86_64": the tools "<target>-w64-mingw32-as", "-gcc", "-g++".
bool have_target(const std::string& target, const std::string& tool = "as");

// Assembles `source` into the object `path`. False, with the assembler's
// messages, when it fails.
bool assemble(const std::string& target, const std::string& source, const std::string& path, std::string& error,
              const std::vector<std::string>& flags = {});

// Compiles C (or C++, for a name ending in ".cpp") `source` into the object
// `path` with -O2 -ffunction-sections -fdata-sections and `flags`.
bool compile(const std::string& target, const std::string& file_name, const std::string& source,
             const std::string& path, std::string& error, const std::vector<std::string>& flags = {});

// Assembler text for one section holding one item: a label `symbol` (made
// global unless it begins with "L" or "."), a long word for each symbol it
// refers to, and `bytes` more bytes of data.
std::string item(const std::string& section, const std::string& symbol, const std::vector<std::string>& refers = {},
                 const std::string& flags = "x", unsigned bytes = 4);

// Makes section `name` of the object at `path` an associative COMDAT that
// goes with section `parent`; a `rename` gives its definition symbol
// another name than the section's. (The assembler cannot write these.)
bool make_associative(const std::string& path, const std::string& name, const std::string& parent,
                      const std::string& rename, std::string& error);

#define SKIP_WITHOUT_TARGET(target)                                               \
  do {                                                                            \
    if (!have_target(target)) GTEST_SKIP() << target << " cross tools missing"; \
  } while (0)

// An archive in the GNU format, written by hand: its members, and an index
// that names for each symbol the member (by position) that defines it.
std::string hand_made_archive(const std::vector<std::pair<std::string, std::string>>& members,
                              const std::vector<std::pair<std::string, size_t>>& index);

// A short import header (x86_64) for `symbol` of `dll`.
std::string import_member(const std::string& symbol, const std::string& dll);
