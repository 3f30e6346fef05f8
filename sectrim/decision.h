// What becomes of one object in the link, decided from the analysis alone.
#pragma once

#include <string>
#include <vector>

#include "sectrim/graph.h"
#include "sectrim/object_file.h"

struct object_decision {
  int state = OBJ_UNTOUCHED;
  std::vector<std::string> removed;  // section names for the copier, in table order
};

// Untouched when nothing of the object is to go; dropped when nothing of it
// is reached and it holds nothing else; stripped otherwise.
object_decision decide_object(const analysis& run, object_file* obj);
