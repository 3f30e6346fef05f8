// One object file named on the linker's command line.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.h"
#include "containers/list.h"
#include "sectrim/graph.h"

constexpr int OBJ_UNTOUCHED = 0;  // linked under its own path
constexpr int OBJ_STRIPPED = 1;   // linked through its stripped copy
constexpr int OBJ_DROPPED = 2;    // left out of the link

// One per-item section of an object, or the unwind data of one.
struct object_section {
  const char* name;          // the section's own full name, in the run's pool
  node_id node;              // the node of its key, or of its item's for unwind data
  uint32_t size : 31;        // bytes, as its table gives them
  uint32_t unwind_data : 1;  // .pdata<S> or .xdata<S> of the object's item .text<S>
};

// A section that --rems names.
struct removed_section {
  const char* name;
  uint64_t size;
};

struct object_file {
  int state = OBJ_UNTOUCHED;
  std::string path;           // the argument itself
  std::string stripped_path;  // where its stripped copy goes

  // What its part of the dump showed.
  std::string format;                    // "pe-i386", "pe-x86-64", ...
  std::vector<object_section> sections;  // its per-item sections, in table order
  bool has_other_content = false;        // a section that is kept whatever is marked has data
  std::vector<removed_section> removals;  // its sections that --rems names, in table order
  uint64_t blocks_offset = 0;            // where in the dump its relocation blocks begin
  size_t blocks_line = 0;                // and the number of the line before them
  uint64_t directives_offset = 0;        // where its .drectve section lies in the file
  uint64_t directives_size = 0;
};

// Gives every record a stripped path "<output>.-<base name>" that no other
// record and no input has: the first with a base name keeps the plain form,
// later ones become "<output>.-<n>-<base>", n counting from 2 per base name.
// Names are compared without regard to ASCII case, as Windows file systems
// do; a name that is an input's file under another spelling (`inputs`) is
// taken too.
void make_stripped_paths_unique(const cursor_list<object_file*>& object_list, std::string_view output_name,
                                const std::set<file_id>& inputs);
