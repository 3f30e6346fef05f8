// The one symbol table of the link. While the linker's walk over its inputs
// is followed (link_walk), it holds each name's state there: undefined,
// weak, common or defined, and who first asked for it. Once the inputs are
// known, it holds what defines each name and answers where a relocation's
// symbol leads, as the linker resolves it: --wrap, weak externals, COMDAT
// copies, the stdcall fix-ups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "containers/hashmap.h"
#include "sectrim/model/object_file.h"

// A symbol's name without the decoration of the 32-bit format: "_f" is "f",
// "_f@8" and "@f@8" are "f". Names of the 64-bit format are as written.
std::string_view undecorated(std::string_view name, bool decorated);

// A 32-bit stdcall name without its "@<digits>" (the size of the
// arguments): "f@8" is "f".
std::string_view without_stack_size(std::string_view name);

// Who asked for a name first: an input (its index among the analysis's
// objects), or the command line.
constexpr uint32_t ASKED_BY_COMMAND_LINE = 0xFFFFFFFFu;

enum class name_state : uint8_t {
  none,       // not met yet
  undefined,  // asked for: a library member that defines it is pulled in
  weak,       // only weak references: pulls nothing
  common,     // a common symbol: pulls nothing
  defined,
};

class symbol_table {
 public:
  explicit symbol_table(const std::vector<object_file*>& objects) : objects_(objects) {}

  // Forgets every name and definition.
  void clear();

  // Room for about `count` names.
  void reserve(uint32_t count) {
    names_.reserve(count);
    expected_ = count;
  }

  // A name made here (not part of any object), kept as long as the table.
  std::string_view intern(std::string name);

  // --- The walk -------------------------------------------------------------
  // Every name back to `none`.
  void begin_walk();
  // A strong reference from `who`.
  void refer(std::string_view name, uint32_t who);
  void refer_weak(std::string_view name);
  void define_common(std::string_view name);
  void define(std::string_view name);
  name_state state(std::string_view name) const { return state(name, hashmap_hash(name)); }
  // With the name's hashmap_hash computed already.
  name_state state(std::string_view name, uint32_t hash) const;
  // The input that made an undefined name undefined.
  uint32_t referrer(std::string_view name) const;
  // How often a name joined the linker's list of undefined names: a search
  // that raises it must go round again.
  uint32_t undefined_joins() const { return joins_; }
  // The names still undefined, in the order they first were.
  std::vector<std::string_view> still_undefined() const;

  // --- Names as references see them -----------------------------------------
  // --wrap names of a target whose C names begin with "_" when `decorated`.
  void set_wrapped(const std::vector<std::string>& names, bool decorated);
  // The name that an undefined reference to `name` asks for: __wrap_NAME for
  // NAME, NAME for __real_NAME, else `name` itself.
  std::string_view wrapped(std::string_view name) const;

  // --- Definitions ----------------------------------------------------------
  // An external definition of `name` (its hashmap_hash known) in `node`, a
  // section of object `object`; `copy`: a COMDAT section of which the
  // linker keeps the first copy it meets.
  void add_definition(std::string_view name, uint32_t hash, node_id node, uint32_t object, bool copy);
  // A weak external of `name`: symbol `index` of object `object`.
  void add_weak(std::string_view name, uint32_t hash, uint32_t object, uint32_t index);
  // From now on look-ups of names that no object defines (most of them:
  // the library's) are answered by a small filter first.
  void finish() { names_.use_filter(); }

  // What the linker makes of names still undefined after the libraries
  // (`still`): with `auto_import`, a name NAME whose __imp_NAME is defined
  // is imported through it; then with `stdcall`, its other spelling ("_f@4"
  // links to "_f", "_f" to "_f@4" or "@f@4"). Such a name leads to what it is
  // linked to. False, with the name, when a fix-up is not certain (two
  // candidates).
  bool set_fixups(const std::vector<std::string_view>& still, bool auto_import, bool stdcall, std::string& ambiguous);

  // Calls `reach(node)` for every section that symbol `index` of `obj`
  // refers to: its own section when the object defines it; every section
  // of the link that defines an external one (all copies of a COMDAT); for
  // a weak external, its definitions, or else its default; nothing for an
  // absolute or debug symbol, or one that no object defines.
  template <typename Reach>
  void resolve(const object_file& obj, uint32_t index, Reach&& reach) const {
    resolve_at(obj, index, reach, 0);
  }

  // As resolve, through what `obj.targets` holds of it when it holds it.
  template <typename Reach>
  void resolve_known(const object_file& obj, uint32_t index, Reach&& reach) const {
    node_id known = index < obj.targets.size() ? obj.targets[index] : MANY_TARGETS;
    if (known == MANY_TARGETS)
      resolve_at(obj, index, reach, 0);
    else if (known != NO_TARGET)
      reach(known);
  }

  // Calls `reach(node)` for every section that defines `name` (as written),
  // every COMDAT copy of it too.
  template <typename Reach>
  void each_definition(std::string_view name, Reach&& reach) const {
    if (const entry* e = names_.find(name))
      for (uint32_t d = e->first_strong; d != NONE; d = defs_[d].next) reach(defs_[d].node);
  }

  // Calls `reach(node)` for every section that defines `name` (as written)
  // or, failing that, the defaults of the weak externals of that name.
  template <typename Reach>
  void resolve_name(std::string_view name, Reach&& reach) const {
    resolve_name_once(name, reach, 0);
  }

 private:
  static constexpr uint32_t NONE = 0xFFFFFFFFu;
  // One name: its definitions, and its state in the walk.
  struct entry {
    uint32_t first_strong = NONE;  // in defs_
    uint32_t first_weak = NONE;    // in weaks_
    uint32_t referrer = ASKED_BY_COMMAND_LINE;
    uint32_t joined = 0;  // when it joined the undefined names (0: never)
    name_state state = name_state::none;
  };
  struct definition {
    node_id node;
    uint32_t next;
    uint32_t object;
    bool copy;
  };
  // For a name defined only by COMDAT copies, the one the linker keeps: the
  // first in the order it reads its inputs. NONE when it keeps them all.
  uint32_t kept_copy(uint32_t first) const;
  struct weak {
    uint32_t object;
    uint32_t index;  // of the weak external in its object
    uint32_t next;
  };
  entry& walk_of(std::string_view name) { return *names_.emplace(name, entry{}).first; }
  bool set_stdcall_fixups(const std::vector<std::string_view>& still, std::string& ambiguous);

  template <typename Reach>
  void resolve_name_once(std::string_view name, Reach& reach, int depth) const;
  template <typename Reach>
  void resolve_at(const object_file& obj, uint32_t index, Reach& reach, int depth) const;

  const std::vector<object_file*>& objects_;
  string_map<entry> names_;
  std::vector<definition> defs_;
  std::vector<weak> weaks_;
  uint32_t joins_ = 0;
  uint32_t expected_ = 0;  // names reserved for
  std::unordered_set<std::string> owned_;  // names made here: --wrap, fix-ups, the command line's
  std::unordered_map<std::string_view, std::string_view> wrap_;  // NAME -> __wrap_NAME, __real_NAME -> NAME
  std::unordered_map<std::string_view, std::string_view> fixup_;  // undefined name -> the name it links to
};

template <typename Reach>
void symbol_table::resolve_name_once(std::string_view name, Reach& reach, int depth) const {
  const entry* e = names_.find(name);
  if (e && e->first_strong != NONE) {
    uint32_t kept = kept_copy(e->first_strong);
    if (kept != NONE) {
      reach(defs_[kept].node);
      return;
    }
    for (uint32_t d = e->first_strong; d != NONE; d = defs_[d].next) reach(defs_[d].node);
    return;
  }
  if (e && e->first_weak != NONE) {
    // No strong definition: the weak ones stand, each through its default.
    for (uint32_t w = e->first_weak; w != NONE; w = weaks_[w].next) {
      const object_file& owner = *objects_[weaks_[w].object];
      resolve_at(owner, owner.coff.weak_default(weaks_[w].index), reach, depth + 1);
    }
    return;
  }
  if (!fixup_.empty() && depth == 0) {
    auto other = fixup_.find(name);
    if (other != fixup_.end()) resolve_name_once(other->second, reach, depth + 1);
  }
}

template <typename Reach>
void symbol_table::resolve_at(const object_file& obj, uint32_t index, Reach& reach, int depth) const {
  // Defaults that lead to weak externals again end somewhere.
  if (depth > 8) return;
  const coff::object& c = obj.coff;
  int32_t section = c.symbol_section(index);
  if (section > 0) {
    // An external name in a COMDAT copy leads to the copy the linker keeps,
    // which may be another object's.
    if (c.symbol_class(index) == coff::CLASS_EXTERNAL && c.section_at(section).first_copy_wins())
      resolve_name_once(c.symbol_name(index), reach, depth);
    else
      reach(obj.node_of(section));
    return;
  }
  if (section != coff::SYM_UNDEFINED) return;
  uint8_t storage_class = c.symbol_class(index);
  if (storage_class == coff::CLASS_EXTERNAL) {
    resolve_name_once(wrapped(c.symbol_name(index)), reach, depth);
  } else if (storage_class == coff::CLASS_WEAK_EXTERNAL) {
    std::string_view name = wrapped(c.symbol_name(index));
    const entry* e = names_.find(name);
    if (e && e->first_strong != NONE) resolve_name_once(name, reach, depth);
    // The default stays whenever its weak external does: the object's
    // copy keeps the symbol, and the symbol names its default.
    resolve_at(obj, c.weak_default(index), reach, depth + 1);
  }
}
