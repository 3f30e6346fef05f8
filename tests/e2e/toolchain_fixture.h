// The real MinGW tool chain building through the wrapper folder that
// tools/mingw-wrap creates. Skipped where the cross compilers are absent.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "sectrim/format/archive.h"
#include "sectrim/format/coff.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace toolchain_tests {

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;

inline const args_t SAMPLE_SOURCES = {"main.c", "mathutil.c", "strutil.c", "table.c"};
inline const char* const UNUSED_LITERAL = "UNUSED-LITERAL";

// The programs that the wrapper folders use: this build's, or those of the
// build that $SECTRIM_TEST_BIN names (to run the tests against another).
inline std::string build_dir() {
  const char* other = std::getenv("SECTRIM_TEST_BIN");
  return other && *other ? other : fs::path(SECTRIM_PATH).parent_path().string();
}

// Names in the symbol table of an executable, without the "_" that i686 adds.
inline std::set<std::string> symbols(const std::string& exe) {
  program_result r = run_program({"objdump", "-t", exe});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t space = line.rfind(' ');
    if (line.find("(sec") == std::string::npos || space == std::string::npos) continue;
    std::string name = line.substr(space + 1);
    if (!name.empty() && name[0] == '_') name = name.substr(1);
    names.insert(name);
  }
  return names;
}

// The size of a section of an executable, 0 when it has none.
inline unsigned long section_size(const std::string& exe, const std::string& section) {
  program_result r = run_program({"objdump", "-h", exe});
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string index, name, size;
    if (words >> index >> name >> size && name == section) return std::stoul(size, nullptr, 16);
  }
  return 0;
}

inline bool contains(const std::string& file, const std::string& text) { return read_file(file).find(text) != std::string::npos; }

// Whether `member` of the library at `path` imports a function or datum of
// a DLL without being its DLL's import directory entry: the order of those
// changes only where their addresses lie. Libraries are known by their base
// names: a trimmed link's copies are gone when its map is read, and hold the
// same members as the libraries that the plain link read.
inline bool imports_one_name(const std::string& path, const std::string& member) {
  static std::map<std::string, std::set<std::string>> known;  // library -> such members
  std::string base = fs::path(path).filename().string();
  auto found = known.find(base);
  if (found == known.end() && fs::exists(path)) {
    std::set<std::string>& names = known[base];
    std::string bytes = read_file(path);
    ar::archive lib;
    std::string error;
    if (lib.parse(bytes, error) && !lib.thin()) {
      for (uint32_t m = 0; m < lib.members().size(); ++m) {
        std::string_view member_bytes = lib.member_bytes(m);
        coff::object c;
        bool imports = coff::is_import_header(member_bytes), descriptor = false;
        if (!imports && c.parse(member_bytes, error)) {
          for (const coff::section& sec : c.sections()) {
            imports = imports || sec.name.substr(0, 7) == ".idata$";
            descriptor = descriptor || sec.name == ".idata$2";
          }
        }
        if (imports && !descriptor) names.insert(lib.members()[m].name);
      }
    }
    found = known.find(base);
  }
  return found != known.end() && found->second.count(member) != 0;
}

// The base name of every member that the linker's map says it included,
// "<library>(<member>)", in its order, but for the members that import one
// name of a DLL. (A thin library's member shows as its file; the copy's
// names another folder, which no rule of the linker looks at.) `folder`:
// where the link ran, for the libraries it names by relative paths.
inline args_t map_members(const std::string& map, const std::string& folder = "") {
  args_t out;
  std::istringstream lines(read_file(map));
  std::string line;
  bool inside = false;
  std::regex member(R"(^(\S.*?\.(a|lib))\((.*?)\))"), file(R"(^(\S+\.o(bj)?)\s)");
  while (std::getline(lines, line)) {
    if (line.rfind("Archive member included", 0) == 0) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("Discarded input sections", 0) == 0 || line.rfind("Allocating common", 0) == 0 ||
        line.rfind("Memory Configuration", 0) == 0)
      break;
    std::smatch m;
    if (std::regex_search(line, m, member)) {
      std::string library = m[1].str();
      if (!folder.empty() && library[0] != '/') library = folder + "/" + library;
      if (imports_one_name(library, m[3].str())) continue;
      out.push_back(fs::path(m[1].str()).filename().string() + "(" + fs::path(m[3].str()).filename().string() + ")");
    } else if (std::regex_search(line, m, file)) {
      out.push_back("thin(" + fs::path(m[1].str()).filename().string() + ")");
    }
  }
  return out;
}

// The members that lld's log (--verbose) says it loaded, as map_members
// gives them: "<library>(<member>)", but those that import one name of a
// DLL. The log names each library by its path when it reads it, and its
// members by the library's base name.
inline args_t log_members(const std::string& log) {
  args_t out;
  std::map<std::string, std::string> paths;  // base name -> path
  std::istringstream lines(log);
  std::regex reading(R"(: Reading (.*\.(a|lib))$)"), loaded(R"(: Loaded (.*?\.(a|lib))\((.*?)\) for )");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, reading)) {
      paths[fs::path(m[1].str()).filename().string()] = m[1].str();
    } else if (std::regex_search(line, m, loaded)) {
      std::string base = fs::path(m[1].str()).filename().string();
      if (paths.count(base) && imports_one_name(paths[base], m[3].str())) continue;
      out.push_back(base + "(" + fs::path(m[3].str()).filename().string() + ")");
    }
  }
  return out;
}

// The export table's names, or the import table's "DLL:function" entries,
// as the target's objdump reads them.
inline args_t pe_table(const std::string& triplet, const std::string& image, bool exports) {
  program_result r = run_program({triplet + "-objdump", "-p", image});
  EXPECT_EQ(r.status, 0) << r.err;
  args_t out;
  std::istringstream lines(r.out);
  std::string line, dll;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (exports) {
      if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
        inside = true;
      } else if (inside && line.empty()) {
        inside = false;
      } else if (inside) {
        out.push_back(line.substr(line.find(']') + 2));
      }
    } else if (line.find("DLL Name: ") != std::string::npos) {
      dll = line.substr(line.find("DLL Name: ") + 10);
    } else if (!dll.empty() && !line.empty() && line[0] == '\t' && line.find("vma:") == std::string::npos) {
      std::istringstream words(line);
      std::string vma, hint, name;
      if (words >> vma >> hint >> name) out.push_back(dll + ":" + name);
    } else if (line.empty()) {
      dll.clear();
    }
  }
  return out;
}

// The final linker behind sectrim (and of the plain links compared with
// it): a parameter of every tool-chain test.
enum class final_linker { bfd, lld };

inline void PrintTo(final_linker linker, std::ostream* out) { *out << (linker == final_linker::lld ? "lld" : "bfd"); }

inline std::string linker_label(const testing::TestParamInfo<final_linker>& info) {
  return info.param == final_linker::lld ? "lld" : "bfd";
}

// Runs the tests of `fixture` once with each final linker.
#define WITH_BOTH_LINKERS(fixture)                                                                      \
  INSTANTIATE_TEST_SUITE_P(, fixture, testing::Values(toolchain_tests::final_linker::bfd,               \
                                                      toolchain_tests::final_linker::lld),              \
                           toolchain_tests::linker_label)

struct toolchain : testing::TestWithParam<final_linker> {
  static inline std::unique_ptr<temp_dir> wine_prefix;

  static void SetUpTestSuite() {
    wine_prefix = std::make_unique<temp_dir>();
    if (have_tool("wine")) prepare_wine_prefix(wine_prefix->path());
  }
  static void TearDownTestSuite() {
    end_wine_prefix(wine_prefix->path());
    wine_prefix.reset();
  }

  temp_dir dir;
  std::string root = dir / "tool chain";  // blanks in every path

  bool lld() const { return GetParam() == final_linker::lld; }

  void SetUp() override {
    for (const char* tool : {"i686-w64-mingw32-gcc", "x86_64-w64-mingw32-gcc"})
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed; the real tool-chain tests are skipped";
    if (lld() && !have_tool("ld.lld")) GTEST_SKIP() << "ld.lld is not installed";
    fs::create_directories(root + "/src dir");
    for (const std::string& name : SAMPLE_SOURCES)
      fs::copy_file(std::string(SOURCE_DIR) + "/sample/" + name, root + "/src dir/" + name);
    fs::copy_file(std::string(SOURCE_DIR) + "/sample/sample.h", root + "/src dir/sample.h");
  }

  // The wrapper folder for a target.
  std::string wrapper(const std::string& triplet) {
    std::string folder = root + "/wrap " + triplet;
    if (!fs::exists(folder)) {
      program_result r = run_program({std::string(SOURCE_DIR) + "/tools/mingw-wrap", "--bin", build_dir(), "--linker",
                                      lld() ? "lld" : "bfd", triplet, folder});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return folder + "/gcc-wrapper";
  }

  // What makes the linker tell which members it loads: GNU ld's map
  // (named after `tag`), lld's log.
  args_t member_report(const std::string& tag) {
    return lld() ? args_t{"-Wl,--verbose"} : args_t{"-Wl,-Map," + root + "/" + tag + ".map"};
  }
  // The members that a link with member_report(tag) loaded, in its order;
  // `folder`: where it ran.
  args_t loaded_members(const std::string& tag, const program_result& link, const std::string& folder) {
    return lld() ? log_members(link.err) : map_members(root + "/" + tag + ".map", folder);
  }

  // What a plain link adds to the compiler's command: with lld, gcc's
  // -wrapper puts lld in the linker's place (Debian's gcc ignores
  // -fuse-ld=lld).
  args_t plain_linker() {
    if (!lld()) return {};
    return {"-wrapper", plain_lld()};
  }
  // The script for gcc's -wrapper that links with lld alone.
  std::string plain_lld() {
    std::string script = root + "/plain-lld";
    if (!fs::exists(script)) {
      // It stands in for collect2: collect2's own options (-flto, -fno-lto,
      // -fuse-ld=, -debug) are taken here.
      write_file(script, "#!/bin/sh\nprogram=$1\nshift\ncase \"${program##*/}\" in\n"
                         "  collect2)\n"
                         "    for arg do\n"
                         "      shift\n"
                         "      case $arg in -flto*|-fno-lto*|-fuse-ld=*|-debug) ;; *) set -- \"$@\" \"$arg\" ;; esac\n"
                         "    done\n"
                         "    exec ld.lld \"$@\" ;;\n  *) exec \"$program\" \"$@\" ;;\nesac\n");
      fs::permissions(script, fs::perms::owner_all);
    }
    return script;
  }

  // `by_gnu_ld`: a plain link by the target's own GNU ld, whatever the
  // final linker (lld alone cannot link the compiler's LTO objects).
  program_result compile(const std::string& triplet, const std::string& compiler, args_t flags, const args_t& sources,
                         const std::string& exe, bool wrapped, bool by_gnu_ld = false) {
    args_t argv{triplet + "-" + compiler, "-fno-asynchronous-unwind-tables"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), sources.begin(), sources.end());
    argv.insert(argv.end(), {"-o", exe});
    args_t how = wrapped ? args_t{"-wrapper", wrapper(triplet)} : by_gnu_ld ? args_t{} : plain_linker();
    argv.insert(argv.end(), how.begin(), how.end());
    return run_program(argv, {root + "/src dir", "", {}, ""});
  }

  // A build with the compilers' own defaults: no flag but those given.
  program_result build(const std::string& triplet, const std::string& compiler, const args_t& args, bool wrapped) {
    args_t argv{triplet + "-" + compiler};
    argv.insert(argv.end(), args.begin(), args.end());
    args_t how = wrapped ? args_t{"-wrapper", wrapper(triplet)} : plain_linker();
    argv.insert(argv.end(), how.begin(), how.end());
    return run_program(argv, {root + "/src dir", "", {}, ""});
  }

  program_result wine(const std::string& exe) {
    program_result r = wine_once(exe);
    // Now and then wine itself cannot start a program while many start at
    // once (it says so in several ways, or ends with status 53 and says
    // nothing): nothing of it ran, so it is tried again once the server
    // settles; the last time in a prefix made anew, for a prefix whose
    // making was cut short stays without its system DLLs. A program that
    // fails by itself fails again.
    for (int retry = 0; retry < 3 && r.status != 0 && r.out.empty(); ++retry) {
      run_program({"wineserver", "-w"}, {"", "", {{"WINEPREFIX", wine_prefix->path()}}, ""});
      if (retry == 2) {
        end_wine_prefix(wine_prefix->path());
        wine_prefix = std::make_unique<temp_dir>();
        prepare_wine_prefix(wine_prefix->path());
      }
      r = wine_once(exe);
    }
    return r;
  }

  program_result wine_once(const std::string& exe) {
    program_options options{root + "/src dir", "", {{"WINEPREFIX", wine_prefix->path()}, {"WINEDEBUG", "-all"}}, ""};
    return run_program({"wine", exe}, options);
  }
};

}  // namespace toolchain_tests
