// What becomes of one object in the link, decided from the analysis alone.
#pragma once

#include <string>
#include <vector>

#include "sectrim/model/analysis.h"
#include "sectrim/model/object_file.h"

#include "sectrim/format/coff_writer.h"

struct object_decision {
  int state = OBJ_UNTOUCHED;
  std::vector<bool> gone;            // per section: it goes
  std::vector<section_edit> edits;   // sections that stay but lose part of their bytes
  std::vector<std::string> removed;  // the names of the sections that go, each once, as the object copier takes them
  // Undefined symbols that only the sections that go refer to: the copy asks
  // the linker for nothing that the program does not need.
  std::vector<std::string> unneeded_symbols;
};

// Untouched when nothing of the object is to go; dropped when nothing of it
// is reached and it holds nothing else that the link may need; stripped
// otherwise. A section that goes but shares its name with one that stays is
// kept, as a copier that removes sections by name would have it.
object_decision decide_object(const analysis& run, const object_file& obj);

// Per section of the object, whether it goes: not reached, and no section of
// its name stays.
std::vector<bool> sections_that_go(const analysis& run, const object_file& obj);

// Section names become patterns for the object copier: escape its wildcard
// characters so that a name removes only the section of that very name.
std::string section_pattern(std::string_view name);
