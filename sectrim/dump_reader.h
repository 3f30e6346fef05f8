// The two readers of the dump that the object dumper writes with "-rh": the
// section table of each object, then every relocation block.
#pragma once

#include "common/line_reader.h"
#include "containers/list.h"
#include "sectrim/graph.h"
#include "sectrim/object_file.h"

// Finds the object's part of the dump from the current position on and
// appends the names of its per-item sections to its `sections`, in table
// order. Also records whether the table was found and whether it holds a
// section with data that no marking can remove. Stops after the table.
void read_section_list(object_file* obj, line_reader& dump, analysis& run);

// Builds section_map from the objects' sections (rewriting each entry to its
// section key), adds an edge for every relocation between per-item sections,
// pins what other sections refer to, and finally marks the pinned nodes.
void read_relocations(cursor_list* object_list, line_reader& dump, analysis& run);

// The key under which a relocation's symbol finds a section: without a
// leading "_", or the name between "@"s, or without an item prefix; without
// trailing white space and without an "@<digits>" suffix.
std::string_view symbol_key(std::string_view symbol);
