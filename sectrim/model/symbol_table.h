// The symbols of the link: what each object defines, by name, and where a
// relocation's symbol leads, as the linker resolves it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "containers/hashmap.h"
#include "sectrim/model/object_file.h"

// A symbol's name without the decoration of the 32-bit format: "_f" is "f",
// "_f@8" and "@f@8" are "f". Names of the 64-bit format are as written.
std::string_view undecorated(std::string_view name, bool decorated);

// A 32-bit stdcall name without its "@<digits>" (the size of the
// arguments): "f@8" is "f".
std::string_view without_stack_size(std::string_view name);

class symbol_table {
 public:
  explicit symbol_table(const std::vector<object_file*>& objects) : objects_(objects) {}

  // Room for about `count` names.
  void reserve(uint32_t count) { names_.reserve(count); }

  // An external definition of `name` (its hashmap_hash known) in `node`.
  void add_definition(std::string_view name, uint32_t hash, node_id node) {
    if (entry* e = names_.emplace(name, entry{}, hash).first) {
      defs_.push_back({node, e->first_strong});
      e->first_strong = static_cast<uint32_t>(defs_.size() - 1);
    }
  }
  // A weak external of `name`: symbol `index` of object `object`.
  void add_weak(std::string_view name, uint32_t hash, uint32_t object, uint32_t index) {
    if (entry* e = names_.emplace(name, entry{}, hash).first) {
      weaks_.push_back({object, index, e->first_weak});
      e->first_weak = static_cast<uint32_t>(weaks_.size() - 1);
    }
  }

  // From now on look-ups of names that no object defines (most of them:
  // the library's) are answered by a small filter first.
  void finish() { names_.use_filter(); }

  // --wrap names: a reference to NAME also leads to __wrap_NAME, one to
  // __real_NAME to NAME.
  void set_wrapped(const std::vector<std::string>& names);

  // Calls `reach(node)` for every section that symbol `index` of `obj`
  // refers to: its own section when the object defines it; every section
  // of the link that defines an external one (all copies of a COMDAT); for
  // a weak external, its definitions, or else its default; nothing for an
  // absolute or debug symbol, or one that no object defines.
  template <typename Reach>
  void resolve(const object_file& obj, uint32_t index, Reach&& reach) const;

  // Calls `reach(node)` for every section that defines `name` (as written)
  // or, failing that, the defaults of the weak externals of that name.
  template <typename Reach>
  void resolve_name(std::string_view name, Reach&& reach) const;

 private:
  static constexpr uint32_t NONE = 0xFFFFFFFFu;
  struct entry {
    uint32_t first_strong = NONE;  // in defs_
    uint32_t first_weak = NONE;    // in weaks_
  };
  struct definition {
    node_id node;
    uint32_t next;
  };
  struct weak {
    uint32_t object;
    uint32_t index;  // of the weak external in its object
    uint32_t next;
  };

  template <typename Reach>
  void resolve_name_once(std::string_view name, Reach& reach, int depth) const;
  template <typename Reach>
  void resolve_at(const object_file& obj, uint32_t index, Reach& reach, int depth) const;

  const std::vector<object_file*>& objects_;
  string_map<entry> names_;
  std::vector<definition> defs_;
  std::vector<weak> weaks_;
  std::vector<std::string> wrap_names_;  // storage for the names below
  std::unordered_map<std::string_view, std::string_view> also_;  // NAME -> __wrap_NAME, __real_NAME -> NAME
};

template <typename Reach>
void symbol_table::resolve(const object_file& obj, uint32_t index, Reach&& reach) const {
  resolve_at(obj, index, reach, 0);
}

template <typename Reach>
void symbol_table::resolve_name(std::string_view name, Reach&& reach) const {
  resolve_name_once(name, reach, 0);
}

template <typename Reach>
void symbol_table::resolve_name_once(std::string_view name, Reach& reach, int depth) const {
  if (const entry* e = names_.find(name)) {
    if (e->first_strong != NONE) {
      for (uint32_t d = e->first_strong; d != NONE; d = defs_[d].next) reach(defs_[d].node);
    } else {
      // No strong definition: the weak ones stand, each through its default.
      for (uint32_t w = e->first_weak; w != NONE; w = weaks_[w].next) {
        const object_file& owner = *objects_[weaks_[w].object];
        resolve_at(owner, owner.coff.weak_default(weaks_[w].index), reach, depth + 1);
      }
    }
  }
  if (!also_.empty() && depth == 0) {
    auto other = also_.find(name);
    if (other != also_.end()) resolve_name_once(other->second, reach, depth + 1);
  }
}

template <typename Reach>
void symbol_table::resolve_at(const object_file& obj, uint32_t index, Reach& reach, int depth) const {
  // Defaults that lead to weak externals again end somewhere.
  if (depth > 8) return;
  const coff::object& c = obj.coff;
  int32_t section = c.symbol_section(index);
  if (section > 0) {
    reach(obj.node_of(section));
    return;
  }
  if (section != coff::SYM_UNDEFINED) return;
  uint8_t storage_class = c.symbol_class(index);
  if (storage_class == coff::CLASS_EXTERNAL) {
    resolve_name_once(c.symbol_name(index), reach, depth);
  } else if (storage_class == coff::CLASS_WEAK_EXTERNAL) {
    std::string_view name = c.symbol_name(index);
    const entry* e = names_.find(name);
    if (e && e->first_strong != NONE) resolve_name_once(name, reach, depth);
    // The default stays whenever its weak external does: the object's
    // copy keeps the symbol, and the symbol names its default.
    resolve_at(obj, c.weak_default(index), reach, depth + 1);
  }
}
