#include "sectrim/model/lto_resolution.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "sectrim/model/linker_rules.h"

namespace {

// One definition of a name in the plain link.
struct definition {
  const object_file* obj = nullptr;  // null: a regular one (an object, an import, the linker's script)
  size_t index = 0;                  // of the symbol in the LTO object's table
};

// What the plain link knows of a name once every input is read.
struct name_facts {
  std::vector<definition> ir;  // the LTO definitions, in the order the linker reads them
  bool regular = false;        // defined outside the LTO code
  bool outside_ref = false;    // referred to outside the LTO code (or from outside the link)
};

using facts_map = std::unordered_map<std::string_view, name_facts>;

std::vector<const object_file*> in_link_order(const analysis& run) {
  std::vector<const object_file*> out(run.objects.begin(), run.objects.end());
  std::stable_sort(out.begin(), out.end(), [](const object_file* a, const object_file* b) { return a->link_rank < b->link_rank; });
  return out;
}

void note_regular(const symbol_use& use, facts_map& facts) {
  for (std::string_view name : use.defined) facts[name].regular = true;
  for (const auto* names : {&use.undefined, &use.weak, &use.common})
    for (std::string_view name : *names) facts[name].outside_ref = true;
}

facts_map gather_facts(const analysis& run, const std::vector<const object_file*>& order, const lto_link_facts& link) {
  facts_map facts;
  for (const object_file* obj : order) {
    if (!obj->ir) {
      note_regular(obj->use, facts);
      continue;
    }
    for (size_t i = 0; i < obj->lto.symbols.size(); ++i)
      if (obj->lto.symbols[i].defines()) facts[obj->lto.symbols[i].name].ir.push_back({obj, i});
  }
  for (const auto& lib : run.libraries.files)
    for (const auto& [member, use] : lib->import_use) note_regular(use, facts);
  for (std::string_view name : linker_script_symbols()) facts[name].regular = true;
  for (const std::string& name : link.outside) facts[name].outside_ref = true;
  return facts;
}

const lto::symbol& symbol_of(const definition& d) { return d.obj->lto.symbols[d.index]; }

// The LTO definition that prevails among those of a name, as GNU ld keeps
// the first strong one (the copies of a COMDAT alike), else the first
// weak one, else the one common; false when that cannot be told.
bool prevailing(const std::vector<definition>& defs, definition& out) {
  auto first_of = [&](lto::symbol_kind kind) {
    return std::find_if(defs.begin(), defs.end(), [kind](const definition& d) { return symbol_of(d).kind == kind; });
  };
  auto strong = first_of(lto::symbol_kind::def);
  if (strong != defs.end()) {
    for (const definition& d : defs)
      if (symbol_of(d).kind == lto::symbol_kind::def && (symbol_of(d).comdat_key.empty() || symbol_of(d).comdat_key != symbol_of(*strong).comdat_key) && d.obj != strong->obj)
        return false;
    out = *strong;
    return true;
  }
  auto weak = first_of(lto::symbol_kind::weak_def);
  if (weak != defs.end()) {
    out = *weak;
    return true;
  }
  if (defs.size() != 1) return false;
  out = defs[0];
  return true;
}

// A definition that prevails and is seen from outside the LTO code.
lto_resolution prevailing_kind(const name_facts& f, const lto::symbol& s, const lto_link_facts& link) {
  if (f.outside_ref) return lto_resolution::prevailing_def;
  bool visible = s.visibility == lto::symbol_visibility::normal || s.visibility == lto::symbol_visibility::protected_;
  return link.dll && visible ? lto_resolution::prevailing_def_ironly_exp : lto_resolution::prevailing_def_ironly;
}

bool resolve_symbol(const object_file& obj, size_t i, const facts_map& facts, const lto_link_facts& link,
                    lto_resolution& out, std::string& why) {
  const lto::symbol& s = obj.lto.symbols[i];
  auto it = facts.find(s.name);
  if (it == facts.end()) {
    out = s.defines() ? lto_resolution::prevailing_def_ironly : lto_resolution::undef;
    return true;
  }
  const name_facts& f = it->second;
  definition winner;
  if (!f.regular && !f.ir.empty() && !prevailing(f.ir, winner)) {
    why = "the LTO objects define " + std::string(s.name) + " more than once";
    return false;
  }
  bool mine = !f.regular && !f.ir.empty() && winner.obj == &obj && winner.index == i;
  bool asks = s.kind == lto::symbol_kind::undef || s.kind == lto::symbol_kind::weak_undef ||
              s.kind == lto::symbol_kind::common;
  if (mine)
    out = prevailing_kind(f, s, link);
  else if (f.regular)
    out = asks ? lto_resolution::resolved_exec : lto_resolution::preempted_reg;
  else if (f.ir.empty())
    out = lto_resolution::undef;
  else
    out = asks ? lto_resolution::resolved_ir : lto_resolution::preempted_ir;
  return true;
}

// The name the plugin gives a file: a member's is its library's and the
// offset of its bytes.
bool file_name(const object_file& obj, std::string& name, std::string& why) {
  if (!obj.lib) {
    name = obj.path;
    return true;
  }
  if (obj.lib->index.thin()) {
    why = "the LTO member " + obj.display_name() + " of a thin library is not followed";
    return false;
  }
  char offset[32];
  std::snprintf(offset, sizeof offset, "@0x%llx",
                static_cast<unsigned long long>(obj.lib->index.members()[obj.member_index].data_offset));
  name = obj.lib->path + offset;
  return true;
}

bool names_twice(const lto::symbol_table& table) {
  std::vector<std::string_view> names;
  for (const lto::symbol& s : table.symbols) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

}  // namespace

const char* resolution_name(lto_resolution r) {
  static const char* const NAMES[] = {"UNDEF",        "PREVAILING_DEF", "PREVAILING_DEF_IRONLY",
                                      "PREEMPTED_REG", "PREEMPTED_IR",  "RESOLVED_IR",
                                      "RESOLVED_EXEC", "RESOLVED_DYN",  "PREVAILING_DEF_IRONLY_EXP"};
  return NAMES[static_cast<size_t>(r)];
}

bool resolve_lto_symbols(const link_inputs& inputs, const analysis& run, const lto_link_facts& facts,
                         std::vector<lto_file_resolution>& out, std::string& why) {
  out.clear();
  if (!inputs.wrapped.empty()) {
    why = "--wrap in a link of LTO code is not followed";
    return false;
  }
  for (const auto& lib : run.libraries.files) {
    if (!lib->dll) continue;
    why = "the DLL " + lib->path + " among the inputs of a link of LTO code is not followed";
    return false;
  }
  std::vector<const object_file*> order = in_link_order(run);
  facts_map names = gather_facts(run, order, facts);
  for (const object_file* obj : order) {
    if (!obj->ir) continue;
    if (names_twice(obj->lto)) {
      why = obj->display_name() + " names a symbol twice in its LTO symbol table";
      return false;
    }
    lto_file_resolution file;
    file.obj = obj;
    if (!file_name(*obj, file.name, why)) return false;
    file.symbols.resize(obj->lto.symbols.size());
    for (size_t i = 0; i < file.symbols.size(); ++i)
      if (!resolve_symbol(*obj, i, names, facts, file.symbols[i], why)) return false;
    out.push_back(std::move(file));
  }
  return true;
}

std::string resolution_text(const std::vector<lto_file_resolution>& files) {
  std::string text = std::to_string(files.size()) + "\n";
  char id[32];
  for (const lto_file_resolution& f : files) {
    text += f.name + " " + std::to_string(f.symbols.size()) + "\n";
    std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(f.obj->lto.id));
    for (size_t i = 0; i < f.symbols.size(); ++i) {
      const lto::symbol& s = f.obj->lto.symbols[i];
      text += std::to_string(s.slot) + " " + id + " " + resolution_name(f.symbols[i]) + " " + std::string(s.name) + "\n";
    }
  }
  return text;
}
