// What becomes of one object in the link, decided from the analysis alone.
#pragma once

#include <string>
#include <vector>

#include "sectrim/analysis.h"
#include "sectrim/object_file.h"

struct object_decision {
  int state = OBJ_UNTOUCHED;
  std::vector<std::string> removed;  // patterns for the copier: the unused sections, then the removals
};

// Untouched when nothing of the object is to go; dropped when nothing of it
// is reached and it holds nothing else; stripped otherwise.
object_decision decide_object(const analysis& run, const object_file& obj);

// Section names become patterns for the object copier: escape its wildcard
// characters so that a name removes only the section of that very name.
std::string section_pattern(std::string_view name);
