// The rewriter against the real assembler: for real compiler output, the
// rewritten source must assemble to the same object except that items of
// plain .rdata move, each into a .rdata$ section of its own. Skipped where
// the cross tools are absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "common/platform.h"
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
      std::string flags = w[2] == "00000000" ? "empty" : h[i + 1].substr(h[i + 1].find_first_not_of(' '));
      // A COMDAT's symbol index shifts with the symbols of new sections.
      size_t comdat = flags.find("(COMDAT ");
      if (comdat != std::string::npos) flags = flags.substr(0, flags.rfind(' ')) + ")";
      info.sections[w[1]].flags = flags;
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

// The alignment in bytes that an alignment line asks, or 0 for another line.
unsigned alignment_asked(const std::vector<std::string>& w) {
  if (w.size() < 2 || !std::isdigit(static_cast<unsigned char>(w[1][0]))) return 0;
  unsigned n = static_cast<unsigned>(std::stoul(w[1]));
  if (w[0] == ".align" || w[0] == ".balign" || w[0] == ".balignw" || w[0] == ".balignl") return n;
  if (w[0] == ".p2align" || w[0] == ".p2alignw" || w[0] == ".p2alignl") return 1u << n;
  return 0;
}

// The alignment in bytes that the source asks for each label of plain
// .rdata: the largest of the alignment lines between the line before that
// put something anywhere and the label; 1 without one.
std::map<std::string, unsigned> asked_alignments(const std::string& source) {
  std::map<std::string, unsigned> asked;
  bool in_rdata = false;
  unsigned pending = 1;
  for (const std::string& line : lines_of(source)) {
    std::vector<std::string> w = words_of(line.substr(0, line.find('#')));
    if (w.empty() || w[0] == ".globl") continue;
    if (unsigned n = alignment_asked(w)) {
      pending = std::max(pending, n);
      continue;
    }
    if (w[0] == ".section") {
      in_rdata = w.size() > 1 && w[1].rfind(".rdata,", 0) == 0;
    } else if (w[0] == ".text" || w[0] == ".data" || w[0] == ".bss") {
      in_rdata = false;
    } else if (in_rdata && w[0].back() == ':') {
      asked[w[0].substr(0, w[0].size() - 1)] = pending;
    }
    pending = 1;
  }
  return asked;
}

// Each moved item keeps its bytes (found at an offset of the old .rdata that
// its alignment allows) and gets exactly the alignment its source asks for,
// with no padding beyond it.
void expect_items_keep_bytes_and_alignment(const object_info& before, const object_info& after,
                                           const std::map<std::string, unsigned>& asked,
                                           const std::map<std::string, std::pair<unsigned, unsigned>>& layout) {
  const std::string& old_rdata = before.sections.count(".rdata") ? before.sections.at(".rdata").bytes : "";
  for (const auto& [name, section] : after.sections) {
    if (!is_new_rdata(name)) continue;
    std::string label = name.substr(name.rfind("$$") + 2);
    // A global: ".rdata$$<rank>$$<name>", the name after the last "$$" too.
    auto a = asked.find(label);
    ASSERT_NE(a, asked.end()) << name;
    auto [size, alignment] = layout.at(name);
    EXPECT_EQ(alignment, a->second) << name;
    // The name begins with the digit of its alignment: the linker orders by
    // name, the most aligned first.
    int power = 0;
    while (power < 9 && (2u << power) <= a->second) ++power;
    EXPECT_EQ(name.substr(8, 3), std::string(1, static_cast<char>('9' - power)) + "$$") << name;
    EXPECT_EQ(size % alignment, 0u) << name;
    // The item's bytes, relocated fields masked alike, lie in the old .rdata;
    // the assembler pads the section's end to its alignment with zeros.
    std::string bytes = section.bytes;
    for (unsigned pad = 1; pad < alignment && bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "00"; ++pad)
      bytes.resize(bytes.size() - 2);
    bool found = false;
    for (size_t at = 0; !found && at + bytes.size() <= old_rdata.size(); at += 2 * alignment) {
      found = true;
      for (size_t i = 0; found && i < bytes.size(); ++i)
        found = bytes[i] == old_rdata[at + i] || bytes[i] == 'x' || old_rdata[at + i] == 'x';
    }
    EXPECT_TRUE(found || section.bytes.empty()) << name << " holds bytes that the old .rdata does not: "
                                                 << section.bytes;
  }
}

// Size and alignment of each section, from the section table.
std::map<std::string, std::pair<unsigned, unsigned>> section_layout(const std::string& object) {
  std::map<std::string, std::pair<unsigned, unsigned>> layout;
  for (const std::string& line : lines_of(objdump("-h", object))) {
    std::vector<std::string> w = words_of(line);
    if (w.size() == 7 && std::isdigit(static_cast<unsigned char>(w[0][0])))
      layout[w[1]] = {static_cast<unsigned>(std::stoul(w[2], nullptr, 16)), 1u << std::stoul(w[6].substr(3))};
  }
  return layout;
}

// Nothing loses the alignment that it had: every section keeps at least its
// old alignment, and every symbol of plain .rdata lies at an offset that the
// largest alignment asked for it allows, in a section aligned as much.
void expect_alignment_kept(const std::map<std::string, std::pair<unsigned, unsigned>>& before_layout,
                           const object_info& after, const std::map<std::string, std::pair<unsigned, unsigned>>& layout,
                           const std::map<std::string, unsigned>& asked) {
  for (const auto& [name, size_alignment] : before_layout) {
    auto it = layout.find(name);
    if (it == layout.end() || it->second.first == 0) continue;  // moved out whole
    EXPECT_GE(it->second.second, size_alignment.second) << name << " lost its alignment";
  }
  for (const auto& [name, symbol] : after.symbols) {
    auto a = asked.find(name);
    if (a == asked.end() || symbol.section.rfind(".rdata", 0) != 0) continue;
    EXPECT_EQ(std::stoull(symbol.value, nullptr, 16) % a->second, 0u) << name << " in " << symbol.section;
    EXPECT_GE(layout.at(symbol.section).second, a->second) << name << " in " << symbol.section;
  }
}

// Real compiler output of both targets, C and C++, with the compilers'
// default unwind tables, at three optimisation levels, with and without
// sections per item, and the other compiler's way of writing alignment
// (its own output where it is installed, and a hand-written source): the
// rewritten source assembles to the same code.
TEST(RewriterWithRealAssembler, ObjectsDifferOnlyByMovedRdataItems) {
  std::vector<std::pair<std::string, std::string>> corpus = {
      {std::string(SOURCE_DIR) + "/tests/fixtures/secsplit", "corpus.c"},
      {std::string(SOURCE_DIR) + "/tests/fixtures/secsplit", "corpus.cpp"}};
  for (const char* name : {"main.c", "mathutil.c", "strutil.c", "table.c"})
    corpus.push_back({std::string(SOURCE_DIR) + "/sample", name});
  bool have_clang = have_tool("clang");
  temp_dir dir;
  std::map<std::string, int> moved_sections;
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    if (!have_tool(triplet + "-gcc")) GTEST_SKIP() << triplet << "-gcc is not installed; skipped";
    std::string arch = triplet.substr(0, triplet.find('-'));
    std::vector<std::pair<std::string, std::string>> sources = corpus;
    sources.push_back({std::string(SOURCE_DIR) + "/tests/fixtures/secsplit", "align_" + arch + ".s"});
    if (have_clang) sources.push_back({std::string(SOURCE_DIR) + "/tests/fixtures/secsplit", "corpus.c clang"});
    for (bool sections : {false, true}) {
      for (std::string opt : {"-O0", "-O2", "-Os"}) {
        for (const auto& [folder, file] : sources) {
          bool cpp = file.size() > 4 && file.substr(file.size() - 4) == ".cpp";
          bool assembler_source = file.size() > 2 && file.substr(file.size() - 2) == ".s";
          bool clang = file.size() > 6 && file.substr(file.size() - 6) == " clang";
          if (cpp && !have_tool(triplet + "-g++")) continue;
          if (assembler_source && (sections || opt != "-O0")) continue;
          // Its sections per item are COMDATs in a syntax that only its own
          // assembler reads.
          if (clang && sections) continue;
          SCOPED_TRACE(triplet + " " + opt + (sections ? " with sections " : " ") + file);
          if (assembler_source) {
            write_file(dir / "in.s", read_file(folder + "/" + file));
          } else {
            std::string name = clang ? file.substr(0, file.size() - 6) : file;
            args_t compile{triplet + (cpp ? "-g++" : "-gcc"), opt, "-S", folder + "/" + name, "-o", dir / "in.s"};
            if (clang) compile = {"clang", "--target=" + triplet, "-fno-addrsig", opt, "-S", folder + "/" + name, "-o", dir / "in.s"};
            if (sections) compile.insert(compile.begin() + 1, {"-ffunction-sections", "-fdata-sections"});
            program_result c = run_program(compile);
            ASSERT_EQ(c.status, 0) << c.err;
          }
          std::string source = read_file(dir / "in.s");
          program_result split = run_program({SECSPLIT_PATH, "--proc"}, {"", "", {}, source});
          ASSERT_EQ(split.status, 0) << split.err;
          write_file(dir / "out.s", split.out);
          for (const char* name : {"in", "out"}) {
            program_result a = run_program({triplet + "-as", "-o", dir / (std::string(name) + ".o"), dir / (std::string(name) + ".s")});
            ASSERT_EQ(a.status, 0) << a.err;
          }
          object_info before = read_object(dir / "in.o"), after = read_object(dir / "out.o");
          ASSERT_FALSE(before.sections.empty());
          expect_same_but_moved_rdata(before, after);
          std::map<std::string, unsigned> asked = asked_alignments(source);
          expect_items_keep_bytes_and_alignment(before, after, asked, section_layout(dir / "out.o"));
          expect_alignment_kept(section_layout(dir / "in.o"), after, section_layout(dir / "out.o"), asked);
          for (const auto& [name, section] : after.sections) moved_sections[triplet] += is_new_rdata(name);
        }
      }
    }
  }
  // The property was not met by moving nothing, on either target.
  EXPECT_GT(moved_sections["i686-w64-mingw32"], 50);
  EXPECT_GT(moved_sections["x86_64-w64-mingw32"], 50);
}

}  // namespace

namespace {

// The number of sections of an object, as its header gives it.
size_t section_count(const std::string& object) {
  std::string bytes = read_file(object);
  if (bytes.size() >= 56 && bytes.compare(0, 4, std::string("\0\0\xff\xff", 4)) == 0)
    return static_cast<unsigned char>(bytes[44]) | static_cast<unsigned char>(bytes[45]) << 8 |
           static_cast<size_t>(static_cast<unsigned char>(bytes[46])) << 16;
  return bytes.size() < 4 ? 0 : static_cast<unsigned char>(bytes[2]) | static_cast<unsigned char>(bytes[3]) << 8;
}

}  // namespace

// One translation unit of more literals than an object of the plain format
// holds sections: split whole, the object takes the big-object format; read
// as it streams by (through a pipe, or as the compiler's filter), the split
// keeps within the plain format's limit. Either way the assembly works, as
// the plain one does.
TEST(RewriterWithRealAssembler, TooManyItemsForThePlainFormat) {
  if (!have_tool("x86_64-w64-mingw32-as")) GTEST_SKIP() << "x86_64-w64-mingw32-as is not installed; skipped";
  temp_dir dir;
  std::string source = "\t.file\t\"many.c\"\n\t.text\n";
  for (int i = 0; i < 33000; ++i)
    source += "\t.section .rdata,\"dr\"\n.LC" + std::to_string(i) + ":\n\t.ascii \"item " + std::to_string(i) + "\\0\"\n";
  write_file(dir / "many.s", source);
  ASSERT_EQ(run_program({"x86_64-w64-mingw32-as", "-o", dir / "plain.o", dir / "many.s"}).status, 0);
  // Through secsplit standing in for the assembler, file by file.
  std::string bin = dir / "bin";
  fs::create_directories(bin);
  fs::create_symlink(SECSPLIT_PATH, bin + "/as");
  fs::create_symlink(program_file("x86_64-w64-mingw32-as"), bin + "/as-real");
  program_result file_mode = run_program({bin + "/as", "-o", dir / "file.o", dir / "many.s"}, {"", bin, {}, ""});
  ASSERT_EQ(file_mode.status, 0) << file_mode.err;
  EXPECT_GT(section_count(dir / "file.o"), 33000u);
  program_result piped = run_program({bin + "/as", "-o", dir / "piped.o"}, {"", bin, {}, source});
  ASSERT_EQ(piped.status, 0) << piped.err;
  size_t piped_sections = section_count(dir / "piped.o");
  EXPECT_LE(piped_sections, 32767u);
  EXPECT_GT(piped_sections, 32000u);
  program_result filtered = run_program({SECSPLIT_PATH, "--proc"}, {"", "", {}, source});
  ASSERT_EQ(filtered.status, 0) << filtered.err;
  write_file(dir / "filtered.s", filtered.out);
  program_result a = run_program({"x86_64-w64-mingw32-as", "-o", dir / "filtered.o", dir / "filtered.s"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(section_count(dir / "filtered.o"), piped_sections);
}
