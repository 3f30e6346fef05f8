// The items an object exports: the "-export:" directives of its .drectve
// section, which the compiler writes for __declspec(dllexport). Nothing else
// in the link names them, so they are roots like the --save items.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sectrim/analysis.h"
#include "sectrim/object_file.h"

// The names that the directives export, in their order: "-export:" or
// "/export:" (any case), quotes taken off, options after "," dropped, and
// for "name=internal" the internal name.
std::vector<std::string> exported_names(std::string_view directives);

// Reads the object's .drectve section from its file. False, with the
// reason, when it cannot be read whole.
bool read_directives(const object_file& obj, std::string& directives, std::string& why);

// Marks an item named as on the command line or in an export: by its key,
// then (for names of the 32-bit formats) by the key of the decorated symbol,
// then as a constant with a section of its own ("$" and the name).
void mark_root(analysis& run, std::string_view name, uint32_t bits);

// Marks an exported name; the 32-bit formats export "f@8" for stdcall and
// "@f@8" for fastcall, whose key is "f".
void mark_export(analysis& run, std::string_view name, bool decorated, uint32_t bits);
