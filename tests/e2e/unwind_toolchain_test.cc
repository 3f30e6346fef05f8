// Call frame information through the real tool chain: on i686, where every
// object's .eh_frame describes all its functions, the functions that nothing
// reaches go and so do their FDEs. 32-bit programs cannot run here: the
// executable's .eh_frame is walked as the unwinder registers it instead.
#include <algorithm>
#include <map>
#include <sstream>

#include "sectrim/format/coff.h"
#include "tests/e2e/toolchain_fixture.h"

namespace {

using namespace toolchain_tests;

// A PE image's sections, by address.
struct image {
  struct section {
    uint64_t address = 0;  // with the image base
    uint32_t virtual_size = 0, raw_offset = 0, raw_size = 0;
    bool code = false;
    std::string name;  // as the header holds it: 8 bytes at most
  };
  std::string bytes;
  bool wide = false;  // PE32+
  std::vector<section> sections;

  bool read(const std::string& path) {
    bytes = read_file(path);
    if (bytes.size() < 0x40) return false;
    size_t pe = coff::read32(&bytes[0x3c]);
    if (pe + 24 > bytes.size() || bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return false;
    size_t header = pe + 4, optional = header + 20;
    uint16_t count = coff::read16(&bytes[header + 2]), optional_size = coff::read16(&bytes[header + 16]);
    wide = coff::read16(&bytes[optional]) == 0x20b;
    uint64_t base = wide ? (static_cast<uint64_t>(coff::read32(&bytes[optional + 28])) << 32 |
                            coff::read32(&bytes[optional + 24]))
                         : coff::read32(&bytes[optional + 28]);
    for (size_t i = 0; i < count; ++i) {
      size_t h = optional + optional_size + i * 40;
      if (h + 40 > bytes.size()) return false;
      section s;
      s.virtual_size = coff::read32(&bytes[h + 8]);
      s.address = base + coff::read32(&bytes[h + 12]);
      s.raw_size = coff::read32(&bytes[h + 16]);
      s.raw_offset = coff::read32(&bytes[h + 20]);
      s.code = (coff::read32(&bytes[h + 36]) & 0x20000020u) != 0;
      s.name = bytes.substr(h, 8);
      s.name.resize(s.name.find('\0') == std::string::npos ? 8 : s.name.find('\0'));
      sections.push_back(s);
    }
    return true;
  }
  const section* at(uint64_t address) const {
    for (const section& s : sections)
      if (address >= s.address && address < s.address + s.virtual_size) return &s;
    return nullptr;
  }
};

// An .eh_frame walked from `start` to its terminator (or the end of its
// section), as the unwinder reads it.
struct frame_walk {
  std::string error;                                // empty when sound
  std::vector<std::pair<uint64_t, uint64_t>> fdes;  // ranges: begin, end
  size_t bytes = 0;
};

frame_walk walk_frames(const image& img, uint64_t start) {
  frame_walk w;
  const image::section* s = img.at(start);
  if (!s) {
    w.error = "the start lies in no section";
    return w;
  }
  uint64_t end = s->address + std::min(s->virtual_size, s->raw_size);
  auto byte_at = [&](uint64_t address) { return static_cast<uint8_t>(img.bytes[s->raw_offset + (address - s->address)]); };
  auto word_at = [&](uint64_t address) { return coff::read32(&img.bytes[s->raw_offset + (address - s->address)]); };
  auto uleb = [&](uint64_t& at) {
    uint64_t v = 0;
    for (int shift = 0; at < end; shift += 7) {
      uint8_t b = byte_at(at++);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  // Reads a pointer in encoding `enc`; false for forms that the programs
  // of the tool chain do not use.
  auto pointer = [&](uint64_t& at, uint8_t enc, bool range, uint64_t& value) {
    uint64_t field = at;
    switch (enc & 0x0f) {
      case 0x00:
        value = img.wide ? (static_cast<uint64_t>(word_at(at + 4)) << 32 | word_at(at)) : word_at(at);
        at += img.wide ? 8 : 4;
        break;
      case 0x03: value = word_at(at); at += 4; break;
      case 0x0b: value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(word_at(at)))); at += 4; break;
      default: return false;
    }
    if (range) return true;
    if ((enc & 0x70) == 0x10) value += field;
    else if ((enc & 0x70) != 0) return false;
    if (!img.wide) value &= 0xFFFFFFFFu;
    return (enc & 0x80) == 0;
  };
  std::map<uint64_t, uint8_t> cies;  // address -> FDE pointer encoding
  uint64_t at = start;
  while (at + 4 <= end) {
    uint32_t length = word_at(at);
    if (length == 0) break;
    if (length == 0xFFFFFFFFu || length < 4 || length > end - at - 4) {
      w.error = "a bad length at " + std::to_string(at - start);
      return w;
    }
    uint64_t record_end = at + 4 + length, p = at + 8;
    uint32_t id = word_at(at + 4);
    if (id == 0) {
      uint8_t enc = 0;
      ++p;  // version
      std::string augmentation;
      while (p < record_end && byte_at(p) != 0) augmentation += static_cast<char>(byte_at(p++));
      ++p;
      uleb(p);
      uleb(p);
      ++p;  // return address column
      if (!augmentation.empty() && augmentation[0] == 'z') {
        uleb(p);
        for (char c : augmentation.substr(1)) {
          if (c == 'R') {
            enc = byte_at(p++);
          } else if (c == 'L') {
            ++p;
          } else if (c == 'P') {
            uint8_t penc = byte_at(p++);
            uint64_t ignored;
            if (!pointer(p, penc & 0x7f, false, ignored)) {
              w.error = "a personality pointer of an unknown form";
              return w;
            }
          }
        }
      }
      cies[at] = enc;
    } else {
      auto cie = cies.find(at + 4 - id);
      if (id > at + 4 - start || cie == cies.end()) {
        w.error = "an FDE at " + std::to_string(at - start) + " whose CIE pointer leads to no CIE";
        return w;
      }
      uint64_t begin = 0, range = 0;
      if (!pointer(p, cie->second, false, begin) || !pointer(p, cie->second & 0x0f, true, range)) {
        w.error = "an FDE at " + std::to_string(at - start) + " of an unknown form";
        return w;
      }
      const image::section* code = img.at(begin);
      if (!code || !code->code || begin + range > code->address + code->virtual_size) {
        w.error = "an FDE at " + std::to_string(at - start) + " covers no code";
        return w;
      }
      w.fdes.emplace_back(begin, begin + range);
    }
    at = record_end;
  }
  w.bytes = at - start;
  std::sort(w.fdes.begin(), w.fdes.end());
  for (size_t i = 1; i < w.fdes.size(); ++i)
    if (w.fdes[i].first < w.fdes[i - 1].second) w.error = "two FDEs cover the same code";
  return w;
}

// Addresses of the named symbols of an executable, as written.
std::map<std::string, uint64_t> addresses(const std::string& triplet, const std::string& exe) {
  program_result r = run_program({triplet + "-nm", exe});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, uint64_t> out;
  std::istringstream lines(r.out);
  std::string line;
  // Section symbols come once per input: the first is the section's start.
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address, type, name;
    if (!(words >> address >> type >> name)) continue;  // undefined
    uint64_t value = std::stoull(address, nullptr, 16);
    if (!out.count(name) || value < out[name]) out[name] = value;
  }
  return out;
}

struct unwind : toolchain {
  // The walk of an executable's frames from where the unwinder starts (the
  // runtime's ___EH_FRAME_BEGIN__), or from the .eh_frame symbol.
  frame_walk walk(const std::string& triplet, const std::string& exe, const std::string& start_symbol) {
    image img;
    EXPECT_TRUE(img.read(exe)) << exe;
    std::map<std::string, uint64_t> symbols = addresses(triplet, exe);
    // lld names no section symbol; its .eh_frame is a section of its own,
    // the name cut to eight bytes.
    for (const image::section& sec : img.sections)
      if (start_symbol == ".eh_frame" && sec.name == start_symbol.substr(0, 8) && !symbols.count(start_symbol))
        symbols[start_symbol] = sec.address;
    if (!symbols.count(start_symbol)) {
      frame_walk w;
      w.error = "no symbol " + start_symbol;
      return w;
    }
    return walk_frames(img, symbols[start_symbol]);
  }
};

const char* const THROWS_CPP =
    "#include <stdexcept>\n"
    "#include <string>\n"
    "__attribute__((noinline)) int check(int x) { if (x > 3) throw std::runtime_error(\"big \" + std::to_string(x)); "
    "return x; }\n"
    "__attribute__((noinline)) int twice(int x) { return check(x) * 2; }\n"
    "__attribute__((noinline)) int guarded(int x) { try { return check(x); } catch (const std::range_error&) { "
    "return -2; } }\n"
    "int unused_guard(int x) { try { return check(x); } catch (...) { return -1; } }\n"
    "int unused_plain(int x) { return x * 7 + 1; }\n";
const char* const MAIN_CPP =
    "#include <cstdio>\n"
    "#include <stdexcept>\n"
    "int twice(int); int guarded(int);\n"
    "struct noisy { ~noisy() { std::printf(\"unwound\\n\"); } };\n"
    "__attribute__((noinline)) int layered(int x) { noisy n; return guarded(x) + twice(x); }\n"
    "int unused_main_helper(int x) { noisy n; return twice(x) + 1; }\n"
    "int main(int argc, char**) {\n"
    "  std::printf(\"%d\\n\", layered(argc));\n"
    "  try { layered(argc + 4); } catch (const std::exception& e) { std::printf(\"caught %s\\n\", e.what()); }\n"
    "  return 0;\n"
    "}\n";

// An i686 C++ program with the default unwind tables, exceptions thrown
// across functions, some of which go: the walk of its .eh_frame is sound,
// every function of its own that stays has its FDE, and the FDEs of the
// functions that went went with them. The same program for x86_64 runs as
// the plain build does.
TEST_P(unwind, CppExceptionsAcrossFunctions) {
  if (!have_tool("i686-w64-mingw32-g++")) GTEST_SKIP() << "i686-w64-mingw32-g++ is not installed";
  write_file(root + "/src dir/throws.cpp", THROWS_CPP);
  write_file(root + "/src dir/main.cpp", MAIN_CPP);
  for (const char* triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    SCOPED_TRACE(triplet);
    std::string plain = root + "/plain.exe", trimmed = root + "/trimmed.exe";
    for (bool wrapped : {false, true}) {
      program_result r = build(triplet, "g++",
                               {"-O2", "-ffunction-sections", "-fdata-sections", "-static", "main.cpp", "throws.cpp",
                                "-o", wrapped ? trimmed : plain},
                               wrapped);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    std::map<std::string, uint64_t> plain_at = addresses(triplet, plain), at = addresses(triplet, trimmed);
    std::string lead = std::string(triplet) == "i686-w64-mingw32" ? "_" : "";
    for (const char* gone : {"_Z12unused_guardi", "_Z12unused_plaini", "_Z18unused_main_helperi"}) {
      EXPECT_TRUE(plain_at.count(lead + gone)) << gone;
      EXPECT_FALSE(at.count(lead + gone)) << gone;
    }
    if (std::string(triplet) == "x86_64-w64-mingw32") {
      if (have_tool("wine")) {
        program_result a = wine(plain), b = wine(trimmed);
        EXPECT_EQ(a.out, "unwound\r\n3\r\nunwound\r\ncaught big 5\r\n");
        EXPECT_EQ(b.out, a.out);
        EXPECT_EQ(b.status, a.status);
      }
      continue;
    }
    frame_walk p = walk(triplet, plain, "___EH_FRAME_BEGIN__"), t = walk(triplet, trimmed, "___EH_FRAME_BEGIN__");
    ASSERT_EQ(p.error, "");
    ASSERT_EQ(t.error, "");
    // The library's members lose unused functions too, and their FDEs.
    EXPECT_LT(t.fdes.size() + 3, p.fdes.size());
    EXPECT_LT(t.bytes, p.bytes);
    for (const char* kept : {"_main", "__Z5checki", "__Z5twicei", "__Z7guardedi", "__Z7layeredi"}) {
      ASSERT_TRUE(at.count(kept)) << kept;
      bool described = std::any_of(t.fdes.begin(), t.fdes.end(), [&](const auto& r) { return r.first == at[kept]; });
      EXPECT_TRUE(described) << kept << " has no FDE";
    }
    // Every function of the program that has an FDE in the plain build has
    // one in the trimmed build, unless it went.
    size_t described_before = 0, described_after = 0;
    for (const auto& [name, address] : plain_at) {
      bool had = std::any_of(p.fdes.begin(), p.fdes.end(), [&](const auto& r) { return r.first == address; });
      if (!had) continue;
      ++described_before;
      if (!at.count(name)) continue;
      bool has = std::any_of(t.fdes.begin(), t.fdes.end(), [&](const auto& r) { return r.first == at[name]; });
      EXPECT_TRUE(has) << name << " lost its FDE";
      described_after += has;
    }
    EXPECT_GT(described_before, described_after);
  }
}

// i686 C with the default unwind tables loses the same functions as with
// -fno-asynchronous-unwind-tables.
TEST_P(unwind, DefaultUnwindTablesOfI686C) {
  const args_t sources{"-O2", "-ffunction-sections", "-fdata-sections", "main.c", "mathutil.c", "strutil.c", "table.c"};
  std::map<bool, std::set<std::string>> kept;
  std::string exe = root + "/trimmed.exe";
  for (bool tables : {true, false}) {
    args_t args = sources;
    if (!tables) args.push_back("-fno-asynchronous-unwind-tables");
    args.insert(args.end(), {"-o", exe});
    program_result r = build("i686-w64-mingw32", "gcc", args, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    kept[tables] = symbols(exe);
    if (tables) {
      frame_walk w = walk("i686-w64-mingw32", exe, "___EH_FRAME_BEGIN__");
      EXPECT_EQ(w.error, "");
    }
  }
  for (const char* gone : {"lcm", "pow_mod", "table_product", "farewell"}) EXPECT_FALSE(kept[true].count(gone)) << gone;
  EXPECT_EQ(kept[true], kept[false]);
}

// x86_64 programs unwind through .pdata, and gcc writes no .eh_frame for
// them; an assembler source with call frame information in .eh_frame takes
// the same path as i686 objects do, and the program runs as before.
TEST_P(unwind, EhFrameOfX86_64Assembler) {
  write_file(root + "/src dir/frames.s",
             "\t.cfi_sections .eh_frame\n"
             "\t.section .text$used,\"x\"\n\t.globl used\nused:\n\t.cfi_startproc\n\tleal 1(%rcx), %eax\n\tret\n"
             "\t.cfi_endproc\n"
             "\t.section .text$unused,\"x\"\n\t.globl unused\nunused:\n\t.cfi_startproc\n\tleal 2(%rcx), %eax\n\tret\n"
             "\t.cfi_endproc\n"
             "\t.section .text$also_used,\"x\"\n\t.globl also_used\nalso_used:\n\t.cfi_startproc\n"
             "\tleal 3(%rcx), %eax\n\tret\n\t.cfi_endproc\n");
  write_file(root + "/src dir/call.c",
             "#include <stdio.h>\nint used(int); int also_used(int);\n"
             "int main(int argc, char **argv) { (void)argv; printf(\"%d\\n\", used(argc) + also_used(argc)); return 0; }\n");
  const std::string triplet = "x86_64-w64-mingw32";
  std::string plain = root + "/plain.exe", trimmed = root + "/trimmed.exe";
  for (bool wrapped : {false, true}) {
    program_result r =
        build(triplet, "gcc", {"-O2", "-ffunction-sections", "call.c", "frames.s", "-o", wrapped ? trimmed : plain}, wrapped);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(symbols(plain).count("unused"));
  EXPECT_FALSE(symbols(trimmed).count("unused"));
  frame_walk p = walk(triplet, plain, ".eh_frame"), t = walk(triplet, trimmed, ".eh_frame");
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(t.error, "");
  EXPECT_EQ(p.fdes.size(), 3u);
  ASSERT_EQ(t.fdes.size(), 2u);
  std::map<std::string, uint64_t> at = addresses(triplet, trimmed);
  EXPECT_EQ(t.fdes[0].first, std::min(at["used"], at["also_used"]));
  EXPECT_EQ(t.fdes[1].first, std::max(at["used"], at["also_used"]));
  if (have_tool("wine")) {
    program_result a = wine(plain), b = wine(trimmed);
    EXPECT_EQ(a.out, "6\r\n");
    EXPECT_EQ(b.out, a.out);
  }
}

WITH_BOTH_LINKERS(unwind);

}  // namespace
