// One object of the link: its file, read as the linker reads it. What
// becomes of it is the link plan's (link_plan.h).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.h"
#include "sectrim/format/coff.h"
#include "sectrim/format/eh_frame.h"
#include "sectrim/format/lto_symtab.h"
#include "sectrim/model/symbol_use.h"

// What becomes of an object in the link.
enum class object_state : uint8_t {
  untouched,  // linked under its own path
  stripped,   // linked through its stripped copy
  dropped,    // left out of the link
};

using node_id = uint32_t;
// What a symbol record leads to, when not one section: nothing, or more
// than one (the symbol table then answers).
constexpr node_id NO_TARGET = 0xFFFFFFFFu;
constexpr node_id MANY_TARGETS = 0xFFFFFFFEu;

struct library;

struct object_file {
  std::string path;  // the argument itself, or the library's path for a member
  uint32_t id = 0;   // its place among the analysis's objects

  // For a member of a static library that the link pulls in.
  library* lib = nullptr;    // its library
  uint32_t member_index = 0;  // its place in the library
  std::string member;         // its name in the library
  std::string display;        // "library(member)"
  bool kept_whole = false;    // its library stays as it is: it comes whole or not at all
  uint32_t link_rank = 0;     // its place in the order in which the linker reads the inputs
  bool imports = false;       // it imports from a DLL (.idata$ sections)
  bool import_descriptor = false;  // ... and is the DLL's import directory entry

  // Read by the analysis.
  mapped_file file;
  std::string_view bytes;  // its file's, or the member's within the library's
  coff::object coff;
  symbol_use use;          // what it gives the link and asks of it, whole
  bool ir = false;         // GCC's LTO code: `use` comes from its LTO symbol table
  lto::symbol_table lto;   // for an LTO object
  node_id first_node = 0;  // the node of its section 1; its sections follow in order
  bool analysed = false;   // its sections are nodes of a complete analysis
  std::vector<frame_table> frames;  // its .eh_frame sections that can be followed record by record
  // Per symbol record, the section it leads to once every name of the link
  // is known: marking asks once per relocation, and a name's look-up costs
  // far more than this.
  std::vector<node_id> targets;

  // The name that reports give it.
  const std::string& display_name() const { return lib ? display : path; }
  bool decorated() const { return coff.machine() == coff::MACHINE_I386; }
  node_id node_of(int32_t section_number) const { return first_node + static_cast<node_id>(section_number - 1); }
  // The node of its section at index `k` (from 0) of its section table.
  node_id node_at(size_t k) const { return first_node + static_cast<node_id>(k); }
  // The section number (from 1) of its node `n`.
  int32_t number_of(node_id n) const { return static_cast<int32_t>(n - first_node + 1); }
  // The followed .eh_frame that is section `number`, or null.
  const frame_table* frames_of(int32_t number) const {
    for (const frame_table& t : frames)
      if (t.section == number) return &t;
    return nullptr;
  }
  // Its sections, as far as an analysis knows them.
  size_t section_count() const { return analysed ? coff.sections().size() : 0; }
};

// Places for copies of files under their own base names in a folder of the
// run's own: the first file of a base name goes into the folder itself,
// later ones into its subfolders "2", "3" and on. Names are compared without
// regard to ASCII case, as Windows file systems do. Spread over `spread`
// folders ("s1", "s2", ...), in turn, the copies are in one of those each.
class copy_places {
 public:
  explicit copy_places(std::string folder, unsigned spread = 0) : folder_(std::move(folder)), spread_(spread) {}
  // The path for a copy of `name`; `subfolders` gets the folders it needs
  // made first, in order, or none.
  std::string place(std::string_view name, std::vector<std::string>& subfolders);

 private:
  std::string folder_;
  unsigned spread_;
  unsigned next_ = 0;
  std::set<std::string> taken_;                  // folded "<bucket>/<n>/<base>"
  std::set<std::pair<unsigned, unsigned>> made_;  // subfolders made: (bucket, n)
  std::set<unsigned> spread_made_;
};
