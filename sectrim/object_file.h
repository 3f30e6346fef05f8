// One object file named on the linker's command line.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.h"
#include "containers/list.h"

constexpr int OBJ_UNTOUCHED = 0;  // linked under its own path
constexpr int OBJ_STRIPPED = 1;   // linked through its stripped copy
constexpr int OBJ_DROPPED = 2;    // left out of the link

struct object_file {
  ~object_file();

  int state = OBJ_UNTOUCHED;
  std::string path;           // the argument itself
  std::string stripped_path;  // where its stripped copy goes
  cursor_list* sections;      // per-item section names, later their keys

  // What its section table in the dump showed.
  std::string format;                     // "pe-i386", "pe-x86-64", ...
  bool has_other_content = false;         // a section that is kept whatever is marked has data
  std::vector<const char*> removals;      // its sections that --rems names, in table order
};

// A record with the stripped path "<output>.-<base name of path>".
object_file* object_file_new(std::string_view path, std::string_view output_name);

// Gives every record of `object_list` a stripped path that no other record
// and no input has: the first with a base name keeps the plain form, later
// ones become "<output>.-<n>-<base>", n counting from 2 per base name. Names
// are compared without regard to ASCII case, as Windows file systems do; a
// name that is an input's file under another spelling (`inputs`) is taken too.
void make_stripped_paths_unique(cursor_list* object_list, std::string_view output_name,
                                const std::set<file_id>& inputs);
