// Names that the link reaches from outside the objects: the "-export:"
// directives of an object's .drectve section (which the compiler writes for
// __declspec(dllexport)), the EXPORTS of a module-definition (.def) file and
// the symbols of a --defsym expression.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The names that the directives export, in their order: "-export:" or
// "/export:" (any case), quotes taken off, options after "," dropped, and
// for "name=internal" the internal name.
std::vector<std::string> exported_names(std::string_view directives);

// The symbols that the EXPORTS of a module-definition file name: for
// "name=internal" the internal name; ordinals and keywords dropped;
// forwarders to another DLL ("name=dll.func") name nothing of ours.
std::vector<std::string> def_file_exports(std::string_view text);

// The first directive of an object's .drectve that makes lld load more
// (-include:, -includeoptional:, -defaultlib:, with "-" or "/"); GNU ld
// ignores them. Empty when there is none.
std::string directive_that_loads(std::string_view directives);

// The exports of the module-definition file at `path`, as def_file_exports
// reads them. False, with the reason, when it cannot be read.
bool read_def_file_exports(const std::string& path, std::vector<std::string>& names, std::string& why);

// The symbols that an expression names ("start + 4", "ALIGN(x, 8)").
std::vector<std::string> expression_symbols(std::string_view expression);
