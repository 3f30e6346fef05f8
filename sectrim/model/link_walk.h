// The linker's walk over its inputs, written once: objects loaded when
// reached, each library searched when reached (its index gone through
// again until a pass asks for nothing new), a group searched again at its
// end until nothing new comes, --whole-archive members all loaded, the
// names that the command line and module-definition files ask for. It is
// followed for the plain link, to know which members come, and for the
// trimmed link, to check that they still come, in the same order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sectrim/format/archive.h"
#include "sectrim/format/coff.h"
#include "containers/hashmap.h"
#include "sectrim/model/link_inputs.h"
#include "sectrim/model/symbol_table.h"
#include "sectrim/model/symbol_use.h"

struct library;

// A member that the walk pulled in.
struct walk_pull {
  library* lib;
  uint32_t member;
  std::string_view reason;  // the undefined name that its index entry named
  uint32_t referrer;        // who asked for that name first
};

// What the walk meets, as one link has it.
class walk_view {
 public:
  virtual ~walk_view() = default;
  // The symbols of a command-line object, and its index among the
  // analysis's objects; null when the link leaves it out.
  virtual const symbol_use* object(const object_file& obj, uint32_t& who) = 0;
  // The library that a statement's input is, or null: nothing to search.
  virtual library* library_of(const library_input& input) = 0;
  // The member comes: its symbols and its index among the objects. Null
  // stops the walk, with the reason in `why`.
  virtual const symbol_use* pull(const walk_pull& pull, uint32_t& who, std::string& why) = 0;
  // Whether a member is in the link already, from this library file.
  virtual bool pulled(const library& lib, uint32_t member) const = 0;
  // Whether the library's index, as the linker reads it, holds `entry`.
  virtual bool offers(const library& lib, const ar::index_entry& entry) {
    (void)lib;
    (void)entry;
    return true;
  }
};

// Every index entry that the link's libraries offer lld, by name, in the
// order it meets them: the libraries in the order of the statements that
// search them (each library once), each index in its own order. Made by the
// first walk that needs it and kept for the walks that check the trimmed
// link, which meet the same libraries.
class offered_names {
 public:
  struct offer {
    library* lib;
    uint32_t index;     // of its entry in the library's index
    uint32_t position;  // the statement that offers it
    uint32_t next;      // the next offer of the name, or NONE
    const ar::index_entry& entry() const;
  };
  static constexpr uint32_t NONE = 0xFFFFFFFFu;

  bool made() const { return made_; }
  void make(const link_inputs& inputs, walk_view& view);
  // The name's first offer, or NONE.
  uint32_t first(std::string_view name) const {
    const ends* e = heads_.find(name);
    return e ? e->first : NONE;
  }
  const offer& at(uint32_t i) const { return offers_[i]; }

 private:
  struct ends {
    uint32_t first = NONE, last = NONE;
  };
  bool made_ = false;
  string_map<ends> heads_;
  std::vector<offer> offers_;
};

// Follows the walk. `decorated`: C names begin with "_" (the 32-bit target),
// as the names that module-definition files export are looked for. The
// walk's states are left in `table`. False, with the reason, when a view
// stops it or a module-definition file cannot be read.
bool walk_link(const link_inputs& inputs, bool decorated, symbol_table& table, walk_view& view, offered_names& offered,
               std::string& why);

// Takes one input's symbols into the table: definitions, then references
// (as --wrap turns them), as the linker adds an object's symbols.
void apply_use(symbol_table& table, const symbol_use& use, uint32_t who);
