/*
 * Checks the parsers that take symbol names out of text: linker directives, module-definition
 * files and linker expressions, and the rule that strips a symbol's decoration. They work on plain
 * strings, so no object file or tool is needed.
 */
#include "sectrim/model/exports.h"

#include <gtest/gtest.h>

#include "sectrim/model/symbol_table.h"

namespace {

using names = std::vector<std::string>;

TEST(Exports, DirectiveForms) {
  // "Alias=internal" yields the internal name, quotes may hold a blank, and ",data" is cut off. An
  // empty -export: and the longer -exportx: give nothing.
  EXPECT_EQ(exported_names(" -export:\"exported\" -export:\"data_x\",data /EXPORT:Alias=internal "
                           "-EXPORT:\"a b\" -aligncomm:\"x\",4 -export:f@8 -export: -exportx:y"),
            (names{"exported", "data_x", "internal", "a b", "f@8"}));
}

// Directives that make lld load more than GNU ld: found in any spelling.
TEST(Exports, DirectivesThatLoad) {
  const std::pair<const char*, const char*> cases[] = {
      {" -export:f -aligncomm:\"x\",4", ""},
      {" -export:f /INCLUDE:_g", "/INCLUDE:_g"},
      {"-includeoptional:h", "-includeoptional:h"},
      {" /DEFAULTLIB:\"msvcrt\"", "/DEFAULTLIB:msvcrt"},
      {" -include:", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(directive_that_loads(text), expected) << text;
}

TEST(Exports, ModuleDefinitionFiles) {
  // A dotted target such as other.dll.func forwards to another DLL and names no symbol of this
  // link, so it is left out.
  const std::pair<const char*, names> cases[] = {
      {"EXPORTS\n  one\n  two @2 NONAME\n  three DATA\n", {"one", "two", "three"}},
      {"LIBRARY x.dll\nEXPORTS one=internal_one ; a comment\n  fwd=other.dll.func\n  four = internal_four\n",
       {"internal_one", "internal_four"}},
      {"EXPORTS\n  one\nSECTIONS\n  .data READ WRITE\nEXPORTS\n  two\n", {"one", "two"}},
      {"NAME prog\nDESCRIPTION \"x\"\n", {}},
      {"exports\r\n  lower\r\n", {"lower"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(def_file_exports(text), expected) << text;
}

TEST(Exports, ExpressionSymbols) {
  EXPECT_EQ(expression_symbols("start + 4"), names{"start"});
  // ALIGN is a function and 0x10 a number; neither counts as a symbol.
  EXPECT_EQ(expression_symbols("ALIGN(_end, 0x10) - __image_base__"), (names{"_end", "__image_base__"}));
  EXPECT_EQ(expression_symbols("0x1000"), names{});
}

TEST(Symbols, Decoration) {
  // "_f@x" loses just its underscore, because a suffix has to be a number. Without decoration on
  // the target, names come back unchanged.
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"_f", true, "f"},          {"_f@8", true, "f"},    {"@f@8", true, "f"},  {"f", true, "f"},
      {"__Z1fv", true, "_Z1fv"}, {"_f", false, "_f"},   {"f@8", false, "f@8"}, {"_f@x", true, "f@x"},
  };
  for (const auto& [name, decorated, plain] : cases) EXPECT_EQ(undecorated(name, decorated), plain) << name;
}

}  // namespace
