/*
 * Turns the colors of an object's sections into one of three outcomes and, for a stripped object,
 * the patterns of what to remove. The graph must be fully marked beforehand, since color 0 is read
 * as unused.
 */
#include "sectrim/decision.h"

object_decision decide_object(const analysis& run, const object_file& obj) {
  object_decision decision;
  bool any_unused = false, any_used = false;
  for (const object_section& section : obj.sections) {
    bool used = run.graph[section.node].color != 0;
    any_used = any_used || used;
    any_unused = any_unused || !used;
  }
  if (!any_unused && obj.removals.empty()) return decision;
  // Requested removals alone also lead here: an object without any used section or other content
  // is dropped whole, with no patterns listed.
  if (!any_used && !obj.has_other_content) {
    decision.state = OBJ_DROPPED;
    return decision;
  }
  decision.state = OBJ_STRIPPED;
  // The object's own names: a key first met under another prefix or in
  // another object names that section, not this one.
  for (const object_section& section : obj.sections)
    if (run.graph[section.node].color == 0) decision.removed.push_back(section_pattern(section.name));
  for (const removed_section& section : obj.removals) decision.removed.push_back(section_pattern(section.name));
  return decision;
}

std::string section_pattern(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // "!" is special only as the first character, so "a!b" stays as it is and "!a" becomes "\!a".
    if (c == '\\' || c == '*' || c == '?' || c == '[' || (c == '!' && i == 0)) out += '\\';
    out += c;
  }
  return out;
}
