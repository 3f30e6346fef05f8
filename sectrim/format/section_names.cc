#include "sectrim/format/section_names.h"

size_t meaning_length(std::string_view name, section_meaning meaning) {
  size_t longest = 0;
  for (const section_name_rule& rule : SECTION_NAMES) {
    if (rule.meaning != meaning || rule.name.size() <= longest) continue;
    bool match = rule.prefix ? name.substr(0, rule.name.size()) == rule.name : name == rule.name;
    if (match) longest = rule.name.size();
  }
  return longest;
}
