// The one symbol table, fed by hand: the walk's states, --wrap, and the
// fix-ups the linker makes of names still undefined after the libraries.
#include "sectrim/model/symbol_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using views = std::vector<std::string_view>;

// Each name takes the state of its strongest use; the first input to ask
// for a name is its referrer; names that join the undefined ones are
// counted and listed in the order they joined.
TEST(SymbolTable, TheWalksStates) {
  std::vector<object_file*> objects;
  symbol_table table(objects);
  table.refer("f", 3);
  table.refer("f", 5);
  table.refer_weak("w");
  table.define_common("c");
  table.refer("g", 4);
  table.define("g");
  table.refer("c", 6);  // a common is defined enough
  table.refer("h", ASKED_BY_COMMAND_LINE);
  EXPECT_EQ(table.state("f"), name_state::undefined);
  EXPECT_EQ(table.state("w"), name_state::weak);
  EXPECT_EQ(table.state("c"), name_state::common);
  EXPECT_EQ(table.state("g"), name_state::defined);
  EXPECT_EQ(table.state("never"), name_state::none);
  EXPECT_EQ(table.referrer("f"), 3u);
  EXPECT_EQ(table.undefined_joins(), 4u);  // f, c (a common joins too), g, h
  EXPECT_EQ(table.still_undefined(), (views{"f", "h"}));
  table.refer("w", 7);  // a strong reference after a weak one: undefined now
  EXPECT_EQ(table.still_undefined(), (views{"f", "h", "w"}));
  table.begin_walk();
  EXPECT_EQ(table.state("f"), name_state::none);
  EXPECT_TRUE(table.still_undefined().empty());
}

// --wrap NAME: an undefined NAME asks for __wrap_NAME, __real_NAME for NAME;
// on the 32-bit target the names keep their leading "_" in front.
TEST(SymbolTable, WrappedNames) {
  std::vector<object_file*> objects;
  const struct {
    bool decorated;
    const char* asked;
    const char* wrapped;
  } cases[] = {
      {false, "malloc", "__wrap_malloc"}, {false, "__real_malloc", "malloc"}, {false, "free", "free"},
      {true, "_malloc", "___wrap_malloc"}, {true, "___real_malloc", "_malloc"}, {true, "malloc", "malloc"},
  };
  for (const auto& c : cases) {
    symbol_table table(objects);
    table.set_wrapped({"malloc"}, c.decorated);
    EXPECT_EQ(table.wrapped(c.asked), c.wrapped) << c.asked;
  }
}

// What a name still undefined after the libraries links to: through its
// __imp_ pointer (automatic import), then by its other stdcall spelling;
// two candidates are not certain.
TEST(SymbolTable, FixupsOfNamesStillUndefined) {
  std::vector<object_file*> objects;
  symbol_table table(objects);
  node_id node = 10;
  for (std::string_view name : {"_f@4", "_h", "__imp_v", "_g@4", "@g@8"}) {
    table.define(name);
    table.add_definition(name, hashmap_hash(name), node++, 0, false);
  }
  for (std::string_view name : {"_f", "_h@8", "v", "_none"}) table.refer(name, 1);
  auto resolved = [&table](std::string_view name) {
    std::vector<node_id> out;
    table.resolve_name(name, [&out](node_id n) { out.push_back(n); });
    return out;
  };
  std::string ambiguous;
  ASSERT_TRUE(table.set_fixups(table.still_undefined(), true, true, ambiguous));
  EXPECT_EQ(resolved("_f"), std::vector<node_id>{10});
  EXPECT_EQ(resolved("_h@8"), std::vector<node_id>{11});
  EXPECT_EQ(resolved("v"), std::vector<node_id>{12});
  EXPECT_TRUE(resolved("_none").empty());
  // Without the fix-ups the names lead nowhere.
  ASSERT_TRUE(table.set_fixups(table.still_undefined(), false, false, ambiguous));
  EXPECT_TRUE(resolved("_f").empty());
  EXPECT_TRUE(resolved("v").empty());
  // "_g" could be "_g@4" or "@g@8".
  table.refer("_g", 1);
  EXPECT_FALSE(table.set_fixups(table.still_undefined(), true, true, ambiguous));
  EXPECT_EQ(ambiguous, "_g");
}

}  // namespace
