// What becomes of one object in the link, decided from the analysis alone.
#pragma once

#include <string>
#include <vector>

#include "sectrim/format/coff_writer.h"
#include "sectrim/model/analysis.h"
#include "sectrim/model/object_file.h"

struct object_decision {
  object_state state = object_state::untouched;
  std::vector<bool> gone;            // per section: it goes
  std::vector<section_edit> edits;   // sections that stay but lose part of their bytes
  // Undefined symbols that only the sections that go refer to: the copy asks
  // the linker for nothing that the program does not need.
  std::vector<std::string> unneeded_symbols;
  // External symbols of COMDAT copies that go but that a section that stays
  // refers to: the copy keeps them as undefined references (by index).
  std::vector<uint32_t> undefined_copies;
};

// Untouched when nothing of the object is to go; dropped when nothing of it
// is reached and it holds nothing else that the link may need (for a
// library member: when nothing of it is reached); stripped otherwise.
object_decision decide_object(const analysis& run, const object_file& obj);

// Per section of the object, whether it goes: nothing keeps it.
std::vector<bool> sections_that_go(const analysis& run, const object_file& obj);

// What the object gives the link and asks of it as the decision leaves it.
symbol_use decided_use(const object_file& obj, const object_decision& decision);

// What the writer is asked to do for a stripped object's copy.
copy_plan plan_of(const object_decision& decision);
