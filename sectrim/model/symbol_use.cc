/*
 * Sorts the external and weak symbols of one COFF object into lists of names, leaving out what a
 * planned rewrite would take away. use_of makes a single pass over the symbol table, and
 * still_defines searches three of the lists it fills. The lists hold views, so the names' storage
 * must outlive them.
 */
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
  for (uint32_t i = 0; i < c.record_count(); ++i) {
    if (!c.is_symbol(i)) continue;
    // Tested before the class is read: a listed symbol counts as undefined whatever its class or
    // section, even if its name is in dropped.
    if (undefine && made_undefined[i]) {
      use.undefined.push_back(c.symbol_name(i));
      i += c.symbol_at(i).aux_count;
      continue;
    }
    uint8_t storage_class = c.symbol_class(i);
    int32_t section = c.symbol_section(i);
    bool external = storage_class == coff::CLASS_EXTERNAL;
    bool weak = storage_class == coff::CLASS_WEAK_EXTERNAL && section == coff::SYM_UNDEFINED;
    if (!external && !weak) continue;
    coff::symbol s = c.symbol_at(i);
    i += s.aux_count;
    if (s.name.empty()) continue;
    if (weak) {
      if (!is_dropped(s.name)) use.weak.push_back(s.name);
    } else if (s.section > 0) {
      // Section numbers start at 1, so a symbol in section 3 looks at (*gone)[2].
      if (!gone || !(*gone)[static_cast<size_t>(s.section - 1)]) use.defined.push_back(s.name);
    } else if (s.section == coff::SYM_ABSOLUTE) {
      use.defined.push_back(s.name);
    } else if (s.section == coff::SYM_UNDEFINED && s.value != 0) {
      // COFF marks a common symbol by a non-zero value without a section: value 16 means 16 bytes,
      // value 0 a plain reference.
      use.common.push_back(s.name);
    } else if (s.section == coff::SYM_UNDEFINED && !is_dropped(s.name)) {
      use.undefined.push_back(s.name);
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
