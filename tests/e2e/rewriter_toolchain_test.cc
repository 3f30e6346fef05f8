// The rewriter against the real assembler: for real compiler output, the
// rewritten source must assemble to the same object except that items of
// plain .rdata move, each into a .rdata$ section of its own. Skipped where
// the cross tools are absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;

struct section_info {
  std::string flags;
  std::string bytes;  // hex digits, relocated fields masked
  std::vector<std::pair<std::string, std::string>> relocations;  // (offset type, target)
};

struct symbol_info {
  std::string section;
  std::string storage_class;
  std::string value;
};

struct object_info {
  std::map<std::string, section_info> sections;
  std::map<std::string, symbol_info> symbols;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string objdump(const std::string& option, const std::string& object) {
  program_result r = run_program({"objdump", option, object});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

object_info read_object(const std::string& object) {
  object_info info;
  std::map<int, std::string> by_index;
  std::vector<std::string> h = lines_of(objdump("-h", object));
  for (size_t i = 0; i + 1 < h.size(); ++i) {
    std::vector<std::string> w = words_of(h[i]);
    if (w.size() == 7 && std::isdigit(static_cast<unsigned char>(w[0][0]))) {
      info.sections[w[1]].flags = w[2] == "00000000" ? "empty" : h[i + 1].substr(h[i + 1].find_first_not_of(' '));
      by_index[std::stoi(w[0]) + 1] = w[1];
    }
  }
  std::string current;
  for (const std::string& line : lines_of(objdump("-s", object))) {
    if (line.rfind("Contents of section ", 0) == 0) {
      current = line.substr(20, line.size() - 21);
    } else if (!current.empty() && line.size() > 2 && line[0] == ' ') {
      size_t width = line.find(' ', 1) - 1;
      for (char c : line.substr(2 + width, 35))
        if (c != ' ') info.sections[current].bytes += c;
    }
  }
  for (const std::string& line : lines_of(objdump("-r", object))) {
    if (line.rfind("RELOCATION RECORDS FOR [", 0) == 0) {
      current = line.substr(24, line.find("]:") - 24);
      continue;
    }
    std::vector<std::string> w = words_of(line);
    if (w.size() != 3 || w[0] == "OFFSET") continue;
    info.sections[current].relocations.push_back({w[0] + " " + w[1], w[2]});
    // Mask the field that the relocation fills (4 bytes in these objects).
    std::string& bytes = info.sections[current].bytes;
    size_t at = std::stoul(w[0], nullptr, 16) * 2;
    for (size_t i = at; i < at + 8 && i < bytes.size(); ++i) bytes[i] = 'x';
  }
  for (const std::string& line : lines_of(objdump("-t", object))) {
    size_t sec = line.find("(sec ");
    if (sec == std::string::npos) continue;
    int index = std::stoi(line.substr(sec + 5));
    std::vector<std::string> w = words_of(line.substr(line.find("(scl")));
    std::string name = w.back();
    if (index <= 0 || info.sections.count(name)) continue;  // files, absolute, undefined, section symbols
    info.symbols[name] = {by_index[index], w[1], w[w.size() - 2]};
  }
  return info;
}

bool is_new_rdata(const std::string& name) { return name.rfind(".rdata$$", 0) == 0; }

// The plain .rdata items may move into new .rdata$$ sections; nothing else changes.
void expect_same_but_moved_rdata(const object_info& before, const object_info& after) {
  for (const auto& [name, section] : after.sections)
    if (!before.sections.count(name)) {
      EXPECT_TRUE(is_new_rdata(name)) << "unexpected new section " << name;
    }
  for (const auto& [name, section] : before.sections) {
    if (name == ".rdata") continue;
    auto it = after.sections.find(name);
    ASSERT_NE(it, after.sections.end()) << name;
    EXPECT_EQ(it->second.flags, section.flags) << name;
    EXPECT_EQ(it->second.bytes, section.bytes) << "bytes of " << name;
    ASSERT_EQ(it->second.relocations.size(), section.relocations.size()) << name;
    for (size_t i = 0; i < section.relocations.size(); ++i) {
      const auto& [where, target] = section.relocations[i];
      const auto& [new_where, new_target] = it->second.relocations[i];
      EXPECT_EQ(new_where, where) << name;
      if (new_target != target) {
        EXPECT_TRUE(target == ".rdata" && is_new_rdata(new_target)) << name << ": " << target << " -> " << new_target;
      }
    }
  }
  std::map<std::string, std::string> owner;  // new section -> the moved symbol in it
  for (const auto& [name, symbol] : before.symbols) {
    auto it = after.symbols.find(name);
    ASSERT_NE(it, after.symbols.end()) << name;
    EXPECT_EQ(it->second.storage_class, symbol.storage_class) << name;
    if (it->second.section == symbol.section) {
      // Items that stay in plain .rdata shift when others move out.
      if (symbol.section != ".rdata") {
        EXPECT_EQ(it->second.value, symbol.value) << name;
      }
      continue;
    }
    EXPECT_EQ(symbol.section, ".rdata") << name << " moved out of " << symbol.section;
    EXPECT_TRUE(is_new_rdata(it->second.section)) << name << " moved into " << it->second.section;
    EXPECT_TRUE(owner.emplace(it->second.section, name).second)
        << name << " shares " << it->second.section << " with " << owner[it->second.section];
  }
  for (const auto& [name, section] : after.sections) {
    if (is_new_rdata(name)) {
      std::string flags = section.flags;
      if (flags.find("RELOC, ") != std::string::npos) flags.erase(flags.find("RELOC, "), 7);  // jump tables
      EXPECT_EQ(flags, "CONTENTS, ALLOC, LOAD, READONLY, DATA") << name;
    }
  }
}

TEST(RewriterWithRealAssembler, ObjectsDifferOnlyByMovedRdataItems) {
  std::vector<std::pair<std::string, std::string>> corpus = {
      {std::string(SOURCE_DIR) + "/tests/fixtures/secsplit", "corpus.c"}};
  for (const char* name : {"main.c", "mathutil.c", "strutil.c", "table.c"})
    corpus.push_back({std::string(SOURCE_DIR) + "/sample", name});
  temp_dir dir;
  int moved_sections = 0;
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    if (!have_tool(triplet + "-gcc")) GTEST_SKIP() << triplet << "-gcc is not installed; skipped";
    for (bool sections : {false, true}) {
      for (std::string opt : {"-O0", "-O2"}) {
        for (const auto& [folder, file] : corpus) {
          SCOPED_TRACE(triplet + " " + opt + (sections ? " with sections " : " ") + file);
          args_t compile{triplet + "-gcc", opt, "-fno-asynchronous-unwind-tables", "-S", folder + "/" + file,
                         "-o", dir / "in.s"};
          if (sections) compile.insert(compile.begin() + 1, {"-ffunction-sections", "-fdata-sections"});
          program_result c = run_program(compile);
          ASSERT_EQ(c.status, 0) << c.err;
          program_result split = run_program({SECSPLIT_PATH, "--proc"}, {"", "", {}, read_file(dir / "in.s")});
          ASSERT_EQ(split.status, 0) << split.err;
          write_file(dir / "out.s", split.out);
          for (const char* name : {"in", "out"}) {
            program_result a = run_program({triplet + "-as", "-o", dir / (std::string(name) + ".o"), dir / (std::string(name) + ".s")});
            ASSERT_EQ(a.status, 0) << a.err;
          }
          object_info before = read_object(dir / "in.o"), after = read_object(dir / "out.o");
          ASSERT_FALSE(before.sections.empty());
          expect_same_but_moved_rdata(before, after);
          for (const auto& [name, section] : after.sections) moved_sections += is_new_rdata(name);
        }
      }
    }
  }
  EXPECT_GT(moved_sections, 50);  // the property was not met by moving nothing
}

}  // namespace
