// One object of the link: its file, read as the linker reads it, and what
// becomes of it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.h"
#include "sectrim/format/coff.h"
#include "sectrim/format/eh_frame.h"

constexpr int OBJ_UNTOUCHED = 0;  // linked under its own path
constexpr int OBJ_STRIPPED = 1;   // linked through its stripped copy
constexpr int OBJ_DROPPED = 2;    // left out of the link

using node_id = uint32_t;

struct archive_input;

struct object_file {
  int state = OBJ_UNTOUCHED;
  std::string path;           // the argument itself, or the library's path for a member
  std::string stripped_path;  // where its stripped copy goes

  // For a member of a static library that the link pulls in.
  const archive_input* archive = nullptr;  // the library on the command line that loads it
  std::string member;                      // its name in the library
  std::string display;                     // "library(member)"
  bool kept_whole = false;  // its library stays as it is: all of its sections are kept
  bool extract = false;     // linked through a copy although nothing of it goes

  // Read by the analysis.
  mapped_file file;
  std::string_view bytes;  // its file's, or the member's within the library's
  coff::object coff;
  node_id first_node = 0;  // the node of its section 1; its sections follow in order
  bool analysed = false;   // its sections are nodes of a complete analysis
  std::vector<frame_table> frames;  // its .eh_frame sections that can be followed record by record

  // The name that reports give it.
  const std::string& display_name() const { return archive ? display : path; }
  bool decorated() const { return coff.machine() == coff::MACHINE_I386; }
  node_id node_of(int32_t section_number) const { return first_node + static_cast<node_id>(section_number - 1); }
  // The followed .eh_frame that is section `number`, or null.
  const frame_table* frames_of(int32_t number) const {
    for (const frame_table& t : frames)
      if (t.section == number) return &t;
    return nullptr;
  }
  // Its sections, as far as an analysis knows them.
  size_t section_count() const { return analysed ? coff.sections().size() : 0; }
};

// Gives every record a stripped path "<output>.-<base name>" that no other
// record and no input has: the first with a base name keeps the plain form,
// later ones become "<output>.-<n>-<base>", n counting from 2 per base name.
// Names are compared without regard to ASCII case, as Windows file systems
// do; a name that is an input's file under another spelling (`inputs`) is
// taken too.
void make_stripped_paths_unique(const std::vector<object_file*>& object_list, std::string_view output_name,
                                const std::set<file_id>& inputs);
