// Which sections of an object are used, and the three reports on them.
#pragma once

#include "containers/list.h"
#include "sectrim/graph.h"
#include "sectrim/object_file.h"

// New lists of the full names (owned by the nodes) of the object's sections
// whose color is 0, or not 0. The caller destroys the list.
cursor_list* object_unused_sections(const analysis& run, object_file* obj);
cursor_list* object_used_sections(const analysis& run, object_file* obj);

void dump_dependency_map(const analysis& run, cursor_list* object_list);
void dump_used_sections(const analysis& run, cursor_list* object_list);
void dump_discarded_sections(const analysis& run, cursor_list* object_list);
