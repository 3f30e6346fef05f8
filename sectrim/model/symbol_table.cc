#include "sectrim/model/symbol_table.h"

#include <algorithm>

#include "common/text.h"

std::string_view without_stack_size(std::string_view name) {
  // From the end: the digits, then the "@" (the last one there is).
  size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  return digits < name.size() && digits > 0 && name[digits - 1] == '@' ? name.substr(0, digits - 1) : name;
}

std::string_view undecorated(std::string_view name, bool decorated) {
  if (!decorated) return name;
  if (starts_with(name, "_")) return without_stack_size(name.substr(1));
  if (starts_with(name, "@")) return without_stack_size(name.substr(1));
  return name;
}

std::string_view symbol_table::intern(std::string name) { return *owned_.insert(std::move(name)).first; }

void symbol_table::clear() {
  names_ = string_map<entry>();
  std::vector<definition>().swap(defs_);
  std::vector<weak>().swap(weaks_);
  wrap_.clear();
  fixup_.clear();
  owned_.clear();
  joins_ = 0;
  expected_ = 0;
}

void symbol_table::begin_walk() {
  // Most names that a library's index holds are never met: a small filter
  // answers for them.
  names_.use_filter(expected_);
  names_.for_each([](std::string_view, entry& e) {
    e.state = name_state::none;
    e.referrer = ASKED_BY_COMMAND_LINE;
    e.joined = 0;
  });
  joins_ = 0;
}

// As the linker's table of actions has it: a strong reference to a new or
// weakly referred name makes it undefined and puts it on the list of
// undefined names; a common symbol on a new name puts it there too.
void symbol_table::refer(std::string_view name, uint32_t who) {
  if (name.empty()) return;
  entry& e = walk_of(name);
  if (e.state != name_state::none && e.state != name_state::weak) return;
  e.state = name_state::undefined;
  e.referrer = who;
  e.joined = ++joins_;
}

void symbol_table::refer_weak(std::string_view name) {
  if (name.empty()) return;
  entry& e = walk_of(name);
  if (e.state == name_state::none) e.state = name_state::weak;
}

void symbol_table::define_common(std::string_view name) {
  if (name.empty()) return;
  entry& e = walk_of(name);
  if (e.state == name_state::defined || e.state == name_state::common) return;
  if (e.state == name_state::none) e.joined = ++joins_;
  e.state = name_state::common;
}

void symbol_table::define(std::string_view name) {
  if (name.empty()) return;
  walk_of(name).state = name_state::defined;
}

name_state symbol_table::state(std::string_view name, uint32_t hash) const {
  const entry* e = names_.find(name, hash);
  return e ? e->state : name_state::none;
}

uint32_t symbol_table::referrer(std::string_view name) const {
  const entry* e = names_.find(name);
  return e ? e->referrer : ASKED_BY_COMMAND_LINE;
}

std::vector<std::string_view> symbol_table::still_undefined() const {
  std::vector<std::pair<uint32_t, std::string_view>> list;
  names_.for_each([&](std::string_view name, const entry& e) {
    if (e.state == name_state::undefined) list.emplace_back(e.joined, name);
  });
  std::sort(list.begin(), list.end());
  std::vector<std::string_view> names;
  for (const auto& item : list) names.push_back(item.second);
  return names;
}

void symbol_table::set_wrapped(const std::vector<std::string>& names, bool decorated) {
  wrap_.clear();
  // The linker looks the name up without the "_" that C names of the
  // 32-bit format begin with, and puts it back before __wrap_.
  std::string lead = decorated ? "_" : "";
  for (const std::string& name : names) {
    std::string_view plain = intern(lead + name);
    std::string_view wrapper = intern(lead + "__wrap_" + name);
    std::string_view real = intern(lead + "__real_" + name);
    wrap_[plain] = wrapper;
    wrap_[real] = plain;
  }
}

std::string_view symbol_table::wrapped(std::string_view name) const {
  if (wrap_.empty()) return name;
  auto it = wrap_.find(name);
  return it == wrap_.end() ? name : it->second;
}

void symbol_table::add_definition(std::string_view name, uint32_t hash, node_id node, uint32_t object, bool copy) {
  if (entry* e = names_.emplace(name, entry{}, hash).first) {
    defs_.push_back({node, e->first_strong, object, copy});
    e->first_strong = static_cast<uint32_t>(defs_.size() - 1);
  }
}

uint32_t symbol_table::kept_copy(uint32_t first) const {
  if (defs_[first].next == NONE) return NONE;
  // The linker takes sections for copies of one another when they have
  // the same name.
  auto section_name = [this](uint32_t d) {
    const object_file& obj = *objects_[defs_[d].object];
    return obj.coff.section_at(obj.number_of(defs_[d].node)).name;
  };
  uint32_t kept = NONE;
  for (uint32_t d = first; d != NONE; d = defs_[d].next) {
    if (!defs_[d].copy || section_name(d) != section_name(first)) return NONE;
    if (kept == NONE || objects_[defs_[d].object]->link_rank < objects_[defs_[kept].object]->link_rank) kept = d;
  }
  return kept;
}

void symbol_table::add_weak(std::string_view name, uint32_t hash, uint32_t object, uint32_t index) {
  if (entry* e = names_.emplace(name, entry{}, hash).first) {
    weaks_.push_back({object, index, e->first_weak});
    e->first_weak = static_cast<uint32_t>(weaks_.size() - 1);
  }
}

namespace {

// "_f" for "_f@4" and "@f@4": what a stdcall or fastcall name links to.
std::string cdecl_of(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] == '@') out[0] = '_';
  size_t at = out.find('@');
  if (at != std::string::npos) out.resize(at);
  return out;
}

bool has_stack_size(std::string_view name) { return name.find('@', 1) != std::string_view::npos; }

}  // namespace

bool symbol_table::set_fixups(const std::vector<std::string_view>& still, bool auto_import, bool stdcall,
                              std::string& ambiguous) {
  fixup_.clear();
  std::vector<std::string_view> left;
  for (std::string_view name : still) {
    std::string_view imported = auto_import ? intern("__imp_" + std::string(name)) : std::string_view();
    if (auto_import && state(imported) == name_state::defined)
      fixup_[name] = imported;
    else
      left.push_back(name);
  }
  if (!stdcall) return true;
  return set_stdcall_fixups(left, ambiguous);
}

bool symbol_table::set_stdcall_fixups(const std::vector<std::string_view>& still, std::string& ambiguous) {
  if (still.empty()) return true;
  // Each defined name with an "@" under the name it would stand for.
  std::unordered_map<std::string, std::vector<std::string_view>> decorated_by_cdecl;
  bool wanted = false;
  for (std::string_view name : still) wanted = wanted || !has_stack_size(name);
  if (wanted)
    names_.for_each([&](std::string_view name, const entry& e) {
      if (e.state == name_state::defined && (has_stack_size(name) || name[0] == '@'))
        decorated_by_cdecl[cdecl_of(name)].push_back(name);
    });
  for (std::string_view name : still) {
    if (has_stack_size(name) || (!name.empty() && name[0] == '@')) {
      std::string_view target = intern(cdecl_of(name));
      if (state(target) == name_state::defined) fixup_[name] = target;
      continue;
    }
    auto it = decorated_by_cdecl.find(std::string(name));
    if (it == decorated_by_cdecl.end()) continue;
    // The linker takes whichever its hash table shows first.
    if (it->second.size() > 1) {
      ambiguous = std::string(name);
      return false;
    }
    fixup_[name] = it->second[0];
  }
  return true;
}
