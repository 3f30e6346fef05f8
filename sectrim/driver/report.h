// The three reports on the sections of the objects.
#pragma once

#include <vector>

#include "sectrim/model/analysis.h"
#include "sectrim/model/object_file.h"

void dump_dependency_map(const analysis& run, const std::vector<object_file*>& object_list);
void dump_used_sections(const analysis& run, const std::vector<object_file*>& object_list);
void dump_discarded_sections(const analysis& run, const std::vector<object_file*>& object_list);
