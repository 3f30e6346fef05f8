#include "sectrim/decision.h"

#include "sectrim/pipeline.h"
#include "sectrim/report.h"

object_decision decide_object(const analysis& run, object_file* obj) {
  object_decision decision;
  list_ptr unused(object_unused_sections(run, obj));
  if (list_is_empty(unused.get()) && obj->removals.empty()) return decision;
  list_ptr used(object_used_sections(run, obj));
  if (list_is_empty(used.get()) && !obj->has_other_content) {
    decision.state = OBJ_DROPPED;
    return decision;
  }
  decision.state = OBJ_STRIPPED;
  list_for_each<const char>(unused.get(), [&](const char* name) { decision.removed.push_back(section_pattern(name)); });
  for (const char* name : obj->removals) decision.removed.push_back(section_pattern(name));
  return decision;
}
