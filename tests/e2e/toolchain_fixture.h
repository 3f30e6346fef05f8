// The real MinGW tool chain building through the wrapper folder that
// tools/mingw-wrap creates. Skipped where the cross compilers are absent.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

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

struct toolchain : testing::Test {
  static inline std::unique_ptr<temp_dir> wine_prefix;

  static void SetUpTestSuite() {
    wine_prefix = std::make_unique<temp_dir>();
    if (have_tool("wine")) prepare_wine_prefix(wine_prefix->path());
  }
  static void TearDownTestSuite() {
    if (have_tool("wineserver")) run_program({"wineserver", "-k"}, {"", "", {{"WINEPREFIX", wine_prefix->path()}}, ""});
    wine_prefix.reset();
  }

  temp_dir dir;
  std::string root = dir / "tool chain";  // blanks in every path

  void SetUp() override {
    for (const char* tool : {"i686-w64-mingw32-gcc", "x86_64-w64-mingw32-gcc"})
      if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed; the real tool-chain tests are skipped";
    fs::create_directories(root + "/src dir");
    for (const std::string& name : SAMPLE_SOURCES)
      fs::copy_file(std::string(SOURCE_DIR) + "/sample/" + name, root + "/src dir/" + name);
    fs::copy_file(std::string(SOURCE_DIR) + "/sample/sample.h", root + "/src dir/sample.h");
  }

  // The wrapper folder for a target.
  std::string wrapper(const std::string& triplet) {
    std::string folder = root + "/wrap " + triplet;
    if (!fs::exists(folder)) {
      program_result r = run_program({std::string(SOURCE_DIR) + "/tools/mingw-wrap", "--bin", build_dir(), triplet, folder});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return folder + "/gcc-wrapper";
  }

  program_result compile(const std::string& triplet, const std::string& compiler, args_t flags, const args_t& sources,
                         const std::string& exe, bool wrapped) {
    args_t argv{triplet + "-" + compiler, "-fno-asynchronous-unwind-tables"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), sources.begin(), sources.end());
    argv.insert(argv.end(), {"-o", exe});
    if (wrapped) argv.insert(argv.end(), {"-wrapper", wrapper(triplet)});
    return run_program(argv, {root + "/src dir", "", {}, ""});
  }

  // A build with the compilers' own defaults: no flag but those given.
  program_result build(const std::string& triplet, const std::string& compiler, const args_t& args, bool wrapped) {
    args_t argv{triplet + "-" + compiler};
    argv.insert(argv.end(), args.begin(), args.end());
    if (wrapped) argv.insert(argv.end(), {"-wrapper", wrapper(triplet)});
    return run_program(argv, {root + "/src dir", "", {}, ""});
  }

  program_result wine(const std::string& exe) {
    return run_program({"wine", exe}, {root + "/src dir", "", {{"WINEPREFIX", wine_prefix->path()}, {"WINEDEBUG", "-all"}}, ""});
  }
};

}  // namespace toolchain_tests
