#include "sectrim/model/symbol_use.h"

#include <algorithm>

symbol_use use_of(const coff::object& c, const std::vector<bool>* gone, const std::vector<std::string>* dropped,
                  const std::vector<uint32_t>* undefine) {
  auto is_dropped = [dropped](std::string_view name) {
    return dropped && std::find(dropped->begin(), dropped->end(), name) != dropped->end();
  };
  std::vector<bool> made_undefined(undefine ? c.record_count() : 0, false);
  if (undefine)
    for (uint32_t i : *undefine)
      if (i < made_undefined.size()) made_undefined[i] = true;
  symbol_use use;
  c.each_symbol_index([&](uint32_t i) {
    if (undefine && made_undefined[i]) {
      use.undefined.push_back(c.symbol_name(i));
      return;
    }
    // Most records are neither: read the class before the name.
    if (c.symbol_class(i) != coff::CLASS_EXTERNAL && !c.is_weak_external(i)) return;
    coff::symbol s = c.symbol_at(i);
    if (s.name.empty()) return;
    if (s.weak_external()) {
      if (!is_dropped(s.name)) use.weak.push_back(s.name);
    } else if (s.external_definition()) {
      if (!gone || !(*gone)[static_cast<size_t>(s.section - 1)]) use.defined.push_back(s.name);
    } else if (s.absolute()) {
      use.defined.push_back(s.name);
    } else if (s.common()) {
      use.common.push_back(s.name);
    } else if (s.section == coff::SYM_UNDEFINED && !is_dropped(s.name)) {
      use.undefined.push_back(s.name);
    }
  });
  return use;
}

symbol_use use_of(const lto::symbol_table& table) {
  symbol_use use;
  for (const lto::symbol& s : table.symbols) {
    switch (s.kind) {
      case lto::symbol_kind::def:
      case lto::symbol_kind::weak_def:
        use.defined.push_back(s.name);
        break;
      case lto::symbol_kind::common:
        use.common.push_back(s.name);
        break;
      case lto::symbol_kind::undef:
        use.undefined.push_back(s.name);
        break;
      case lto::symbol_kind::weak_undef:
        use.weak.push_back(s.name);
        break;
    }
  }
  return use;
}

bool still_defines(const symbol_use& use, std::string_view name) {
  for (const auto* names : {&use.defined, &use.common, &use.weak})
    for (std::string_view n : *names)
      if (n == name) return true;
  return false;
}
