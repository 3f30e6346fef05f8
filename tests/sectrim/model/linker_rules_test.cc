// The table of the linker's rules, and what the table of section names
// says of the names the script places, against the default script that the
// target's own linker prints (ld --verbose), for both targets.
#include "sectrim/model/linker_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include "sectrim/format/coff.h"
#include "sectrim/format/section_names.h"
#include "tests/support/objects.h"
#include "tests/support/run_program.h"

namespace {

struct script_rules {
  std::vector<std::pair<std::string, linker_rule>> patterns;  // in the script's order
  std::set<std::string> symbols;                              // assigned, not PROVIDEd
};

// The input section patterns of a default script and what the script does
// with them, and the symbols it assigns.
script_rules read_script(std::string text) {
  size_t first = text.find("=========="), last = text.rfind("==========");
  text = text.substr(first, last - first);
  text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), "");
  script_rules out;
  std::vector<std::pair<size_t, size_t>> discarded;
  for (size_t at = text.find("/DISCARD/"); at != std::string::npos; at = text.find("/DISCARD/", at + 1))
    discarded.emplace_back(at, text.find('}', at));
  std::regex input(R"((KEEP\s*\(\s*)?(?:\*|SORT\(\*\))\s*\(((?:[^()]|\([^()]*\))*)\))");
  for (std::sregex_iterator it(text.begin(), text.end(), input), end; it != end; ++it) {
    size_t at = static_cast<size_t>(it->position());
    bool discard = std::any_of(discarded.begin(), discarded.end(), [&](auto r) { return at > r.first && at < r.second; });
    std::string inner = std::regex_replace((*it)[2].str(), std::regex(R"(SORT(?:_NONE|_BY_NAME)?\(([^()]*)\))"), "$1");
    std::istringstream words(inner);
    std::string pattern;
    while (words >> pattern)
      out.patterns.emplace_back(pattern, discard ? linker_rule::discarded
                                         : (*it)[1].matched ? linker_rule::kept
                                                            : linker_rule::collected);
  }
  std::regex assignment(R"((^|\n)\s*([A-Za-z_$][A-Za-z0-9_.$]*)\s*=)");
  for (std::sregex_iterator it(text.begin(), text.end(), assignment), end; it != end; ++it)
    out.symbols.insert((*it)[2].str());
  return out;
}

// A name that a pattern matches: its "*" as some rest.
std::string sample_name(const std::string& pattern) {
  return pattern.back() == '*' ? pattern.substr(0, pattern.size() - 1) + "x" : pattern;
}

const std::pair<std::string, uint16_t> TARGETS[] = {{"i686", coff::MACHINE_I386}, {"x86_64", coff::MACHINE_AMD64}};

// The default script that the target's own linker prints, read.
bool default_script(const std::string& target, script_rules& out) {
  program_result r = run_program({target + "-w64-mingw32-ld", "--verbose"});
  EXPECT_EQ(r.status, 0) << r.err;
  out = read_script(r.out);
  return r.status == 0;
}

TEST(LinkerRules, AsTheDefaultScriptsHaveThem) {
  for (const auto& [target, machine] : TARGETS) {
    SCOPED_TRACE(target);
    if (!have_target(target, "ld")) GTEST_SKIP() << target << " ld missing";
    script_rules script;
    ASSERT_TRUE(default_script(target, script));
    ASSERT_GT(script.patterns.size(), 50u);
    // Every pattern of the script is in the table, with its rule; the
    // collected ones that sectrim does not take out are "left".
    std::set<std::string> in_script;
    for (const auto& [pattern, rule] : script.patterns) {
      in_script.insert(pattern);
      linker_rule ours = rule_for_section(sample_name(pattern), machine);
      if (rule == linker_rule::collected) {
        EXPECT_TRUE(ours == linker_rule::collected || ours == linker_rule::left) << pattern;
      } else {
        EXPECT_EQ(static_cast<int>(ours), static_cast<int>(rule)) << pattern;
      }
    }
    // And nothing else.
    for (const linker_rule_pattern& p : linker_rule_table()) {
      if (machine == coff::MACHINE_AMD64 ? p.amd64 : p.i386) {
        EXPECT_TRUE(in_script.count(std::string(p.pattern))) << p.pattern;
      }
    }
    std::set<std::string> ours(linker_script_symbols().begin(), linker_script_symbols().end());
    EXPECT_EQ(ours, script.symbols);
  }
  EXPECT_EQ(rule_for_section(".orphan", coff::MACHINE_AMD64), linker_rule::none);
  EXPECT_EQ(rule_for_section(".text$foo", coff::MACHINE_I386), linker_rule::collected);
  EXPECT_EQ(rule_for_section(".xdata", coff::MACHINE_I386), linker_rule::none);
  EXPECT_EQ(rule_for_section(".xdata$f", coff::MACHINE_AMD64), linker_rule::kept);
}

// What the section names mean agrees with what the script does with them:
// an item is code or data that the linker's collection may drop, debug
// information is placed but never collected, and what works without a
// reference (but the directives, which the linker reads and drops) and
// import data the script keeps, or places where its collection leaves them.
TEST(SectionNames, AgreeWithTheDefaultScripts) {
  for (const auto& [target, machine] : TARGETS) {
    SCOPED_TRACE(target);
    if (!have_target(target, "ld")) GTEST_SKIP() << target << " ld missing";
    script_rules script;
    ASSERT_TRUE(default_script(target, script));
    for (const section_name_rule& name : SECTION_NAMES) {
      if (name.meaning != section_meaning::item) continue;
      EXPECT_EQ(rule_for_section(std::string(name.name) + "x", machine), linker_rule::collected) << name.name;
    }
    for (const char* name : {".debug_info", ".debug_line", ".zdebug_info"})
      EXPECT_EQ(rule_for_section(name, machine), linker_rule::left) << name;
    for (const char* name : {".ctors", ".dtors.65535", ".CRT$XCU", ".CRT$XLB", ".tls", ".tls$ZZZ", ".init", ".fini",
                             ".rsrc", ".rsrc$01", ".jcr", ".idata$2", ".idata$5"}) {
      bool means_it = acts_unreferenced(name) || means(name, section_meaning::import_data);
      EXPECT_TRUE(means_it) << name;
      linker_rule rule = rule_for_section(name, machine);
      EXPECT_TRUE(rule == linker_rule::kept || rule == linker_rule::left) << name;
    }
    EXPECT_TRUE(acts_unreferenced(".drectve"));
    EXPECT_EQ(rule_for_section(".drectve", machine), linker_rule::discarded);
    // Nothing the table takes to work unreferenced is a pattern the
    // linker's collection may drop.
    for (const auto& [pattern, rule] : script.patterns) {
      if (acts_unreferenced(sample_name(pattern))) {
        EXPECT_NE(static_cast<int>(rule), static_cast<int>(linker_rule::collected)) << pattern;
      }
    }
  }
  EXPECT_EQ(item_prefix_length(".text.unlikely.f"), std::string_view(".text.unlikely.").size());
  EXPECT_TRUE(means(".idata$2", section_meaning::import_descriptor));
  EXPECT_FALSE(means(".idata$20", section_meaning::import_descriptor));
  EXPECT_TRUE(means(".rdata$zzz", section_meaning::compiler_ident));
  EXPECT_FALSE(means(".rdata$zzzz", section_meaning::compiler_ident));
}

}  // namespace
