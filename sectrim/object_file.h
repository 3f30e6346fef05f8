// One object file named on the linker's command line.
#pragma once

#include <string>
#include <string_view>

#include "containers/list.h"

constexpr int OBJ_UNTOUCHED = 0;  // linked under its own path
constexpr int OBJ_STRIPPED = 1;   // linked through its stripped copy
constexpr int OBJ_DROPPED = 2;    // left out of the link

struct object_file {
  ~object_file();

  int state;
  const char* path;           // the argument itself, borrowed
  std::string stripped_path;  // where its stripped copy goes
  cursor_list* sections;      // per-item section names, later their keys

  // What its section table in the dump showed.
  bool table_found;
  bool has_other_content;  // a section that is kept whatever is marked has data
};

// A record with the stripped path "<output>.-<base name of path>".
object_file* object_file_new(const char* path, std::string_view output_name);
int object_file_state(const object_file* src);
void object_file_set_state(object_file* src, int state);
const char* object_file_path(const object_file* src);
const std::string& object_file_stripped_path(const object_file* src);

// Gives every record of `object_list` a stripped path that no other record
// and no input object has: the first with a base name keeps the plain form,
// later ones become "<output>.-<n>-<base>", n counting from 2 per base name.
// Names are compared without regard to ASCII case, as Windows file systems do.
void make_stripped_paths_unique(cursor_list* object_list, std::string_view output_name);
