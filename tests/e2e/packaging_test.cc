// What a user or a packager meets first: mingw-wrap's command line and the
// Debian package.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;

const std::string MINGW_WRAP = std::string(SOURCE_DIR) + "/tools/mingw-wrap";
const std::string BIN = fs::path(SECTRIM_PATH).parent_path().string();

// GNU command-line manners: help on standard output with status 0, usage
// errors with status 2 and one line, a target that is no MinGW one refused
// before anything is written.
TEST(mingw_wrap, CommandLine) {
  temp_dir dir;
  std::string folder = dir / "wrap";
  struct {
    args_t args;
    int status;
    std::string out, err;
  } const cases[] = {
      {{"--help"}, 0, "Usage: mingw-wrap [option...] TRIPLET FOLDER\n", ""},
      {{"x86_64-w64-mingw32", folder, "--help"}, 0, "Usage: mingw-wrap [option...] TRIPLET FOLDER\n", ""},
      {{"--version"}, 0, "mingw-wrap version " PROJECT_VERSION_TEXT ", under the MIT licence\n", ""},
      {{"--bogus"}, 2, "", "mingw-wrap: unknown option --bogus (see mingw-wrap --help)\n"},
      {{"x86_64-w64-mingw32"}, 2, "", "mingw-wrap: a triplet and a folder are needed, 1 given (see mingw-wrap --help)\n"},
      {{"x86_64-w64-mingw32", folder, "--linker"}, 2, "", "mingw-wrap: --linker needs bfd or lld (see mingw-wrap --help)\n"},
      {{"x86_64-linux-gnu", folder}, 1, "",
       "mingw-wrap: x86_64-linux-gnu is not a MinGW target (such as x86_64-w64-mingw32); nothing written\n"},
      {{"--check", dir / "none"}, 1, "", "mingw-wrap: " + (dir / "none") + ": no such folder\n"},
  };
  for (const auto& c : cases) {
    args_t argv{MINGW_WRAP, "--bin", BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    program_result r = run_program(argv);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_FALSE(fs::exists(folder)) << c.args[0];
  }
}

// Options after the operands, as GNU programs take them.
TEST(mingw_wrap, OptionsAnywhere) {
  if (!have_tool("x86_64-w64-mingw32-gcc")) GTEST_SKIP() << "x86_64-w64-mingw32-gcc is not installed";
  temp_dir dir;
  std::string folder = dir / "wrap";
  program_result r = run_program({MINGW_WRAP, "x86_64-w64-mingw32", folder, "--bin", BIN, "--linker=bfd"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, folder + "/gcc-wrapper\n");
  for (const char* driver : {"gcc", "g++", "c++", "cpp"})
    EXPECT_TRUE(fs::exists(folder + "/x86_64-w64-mingw32-" + std::string(driver))) << driver;
}

// A compiler driver that the target lacks: the rest is written, one line
// names what is missing, and the build files fall back to the flags.
TEST(mingw_wrap, MissingDriver) {
  if (!have_tool("x86_64-w64-mingw32-gcc")) GTEST_SKIP() << "x86_64-w64-mingw32-gcc is not installed";
  temp_dir dir;
  std::string tools = dir / "tools", folder = dir / "wrap";
  fs::create_directories(tools);
  // A PATH of the utilities the script runs and the target's tools but g++
  // and c++.
  for (const char* utility : {"dirname", "sed", "head", "cat", "chmod", "ln", "mkdir", "rm", "grep"})
    fs::create_symlink(fs::path("/usr/bin") / utility, fs::path(tools) / utility);
  for (const char* tool : {"as", "ld", "objdump", "objcopy", "gcc", "cpp"})
    fs::create_symlink("/usr/bin/x86_64-w64-mingw32-" + std::string(tool), tools + "/x86_64-w64-mingw32-" + tool);
  program_result r = run_program({MINGW_WRAP, "--bin", BIN, "x86_64-w64-mingw32", folder}, {"", "", {{"PATH", tools}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "mingw-wrap: x86_64-w64-mingw32-g++ not found on PATH; the folder has no driver for it\n"
            "mingw-wrap: x86_64-w64-mingw32-c++ not found on PATH; the folder has no driver for it\n");
  EXPECT_TRUE(fs::exists(folder + "/x86_64-w64-mingw32-gcc"));
  EXPECT_FALSE(fs::exists(folder + "/x86_64-w64-mingw32-g++"));
  std::string cmake = read_file(folder + "/toolchain.cmake");
  EXPECT_NE(cmake.find("set(CMAKE_C_COMPILER \"" + folder + "/x86_64-w64-mingw32-gcc\")"), std::string::npos) << cmake;
  EXPECT_NE(cmake.find("set(CMAKE_CXX_FLAGS_INIT \"-ffunction-sections -fdata-sections -wrapper"), std::string::npos)
      << cmake;
  EXPECT_EQ(cmake.find("CMAKE_C_FLAGS_INIT"), std::string::npos) << cmake;
}

// The package that cpack makes from this build: lintian finds no error and
// no warning, and the package holds what a Debian system expects.
TEST(package, PassesLintian) {
  for (const char* tool : {"cpack", "dpkg-deb", "lintian", "gzip"})
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  temp_dir dir;
  program_result c = run_program({"cpack", "-G", "DEB", "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake",
                                  "-B", dir.path()});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  std::string deb;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  ASSERT_FALSE(deb.empty()) << c.out;
  program_result contents = run_program({"dpkg-deb", "--contents", deb});
  for (const char* file : {"./usr/bin/sectrim", "./usr/bin/secsplit", "./usr/bin/mingw-wrap",
                           "./usr/share/man/man1/sectrim.1.gz", "./usr/share/man/man1/secsplit.1.gz",
                           "./usr/share/man/man1/mingw-wrap.1.gz", "./usr/share/doc/sectrim/copyright",
                           "./usr/share/doc/sectrim/changelog.gz"})
    EXPECT_NE(contents.out.find(std::string(file) + "\n"), std::string::npos) << file;
  program_result lint = run_program({"lintian", "--fail-on", "error,warning", deb});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out, "");
}

}  // namespace
