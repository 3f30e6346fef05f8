// The real MinGW tool chain building through the wrapper folder that
// tools/mingw-wrap creates. Skipped where the cross compilers are absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;

const args_t SAMPLE_SOURCES = {"main.c", "mathutil.c", "strutil.c", "table.c"};
const char* const UNUSED_LITERAL = "UNUSED-LITERAL";

std::string build_dir() { return fs::path(SECTRIM_PATH).parent_path().string(); }

// Names in the symbol table of an executable, without the "_" that i686 adds.
std::set<std::string> symbols(const std::string& exe) {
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

bool contains(const std::string& file, const std::string& text) { return read_file(file).find(text) != std::string::npos; }

struct toolchain : testing::Test {
  static inline std::unique_ptr<temp_dir> wine_prefix;

  static void SetUpTestSuite() { wine_prefix = std::make_unique<temp_dir>(); }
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

  program_result wine(const std::string& exe) {
    return run_program({"wine", exe}, {root + "/src dir", "", {{"WINEPREFIX", wine_prefix->path()}, {"WINEDEBUG", "-all"}}, ""});
  }
};

struct sample_config {
  std::string triplet;
  bool sections;  // -ffunction-sections -fdata-sections
  std::string opt;
};

TEST_F(toolchain, SampleProgramLosesWhatNothingReaches) {
  const std::set<std::string> used = {"main", "gcd", "fib", "weekday", "greeting", "primes", "table_sum"};
  const std::set<std::string> unused_items = {"lcm", "pow_mod", "table_product", "farewell", "unused_squares"};
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    for (bool sections : {false, true}) {
      for (std::string opt : {"-O0", "-O2"}) {
        SCOPED_TRACE(triplet + (sections ? " with sections " : " without sections ") + opt);
        args_t flags{opt};
        if (sections) flags.insert(flags.end(), {"-ffunction-sections", "-fdata-sections"});
        std::string plain = root + "/plain.exe", trimmed = root + "/trimmed.exe";
        program_result p = compile(triplet, "gcc", flags, SAMPLE_SOURCES, plain, false);
        ASSERT_EQ(p.status, 0) << p.err;
        program_result t = compile(triplet, "gcc", flags, SAMPLE_SOURCES, trimmed, true);
        ASSERT_EQ(t.status, 0) << t.err;

        std::set<std::string> before = symbols(plain), after = symbols(trimmed);
        for (const std::string& name : used) {
          EXPECT_EQ(after.count(name), before.count(name)) << name << " was reached but is gone";
        }
        for (const std::string& name : unused_items) {
          ASSERT_TRUE(before.count(name)) << name;
          // Functions and data get sections of their own only with the
          // options; without them the code that refers to them is pinned.
          EXPECT_EQ(after.count(name), sections ? 0u : 1u) << name;
        }
        EXPECT_TRUE(contains(trimmed, "Hello from the sample program"));
        EXPECT_TRUE(contains(trimmed, "Wednesday"));
        // Only i686 labels its literals in the form that secsplit splits.
        bool literal_gone = sections && triplet == "i686-w64-mingw32";
        EXPECT_EQ(contains(trimmed, UNUSED_LITERAL), !literal_gone);
        // Nothing is left behind beside the output.
        for (const auto& entry : fs::directory_iterator(root))
          EXPECT_EQ(entry.path().filename().string().find(".-"), std::string::npos) << entry.path();

        if (triplet == "x86_64-w64-mingw32" && have_tool("wine")) {
          program_result a = wine(plain), b = wine(trimmed);
          EXPECT_EQ(a.status, 6);
          EXPECT_NE(a.out.find("gcd(84, 36) = 12"), std::string::npos) << a.out;
          EXPECT_EQ(b.out, a.out);
          EXPECT_EQ(b.status, a.status);
        }
      }
    }
  }
}

TEST_F(toolchain, PipeGivesTheSameResult) {
  args_t flags{"-O2", "-ffunction-sections", "-fdata-sections"};
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    SCOPED_TRACE(triplet);
    std::string piped = root + "/piped.exe", direct = root + "/direct.exe";
    args_t piped_flags = flags;
    piped_flags.push_back("-pipe");
    program_result a = compile(triplet, "gcc", piped_flags, SAMPLE_SOURCES, piped, true);
    ASSERT_EQ(a.status, 0) << a.err;
    program_result b = compile(triplet, "gcc", flags, SAMPLE_SOURCES, direct, true);
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(symbols(piped), symbols(direct));
    EXPECT_EQ(contains(piped, UNUSED_LITERAL), triplet != "i686-w64-mingw32");
    EXPECT_EQ(fs::file_size(piped), fs::file_size(direct));
  }
}

TEST_F(toolchain, ObjectsWithBlanksInTheirPaths) {
  fs::create_directories(root + "/obj dir");
  args_t objects;
  for (const std::string& source : SAMPLE_SOURCES) {
    std::string object = root + "/obj dir/" + source.substr(0, source.size() - 2) + " object.o";
    program_result c = compile("i686-w64-mingw32", "gcc", {"-O2", "-ffunction-sections", "-fdata-sections", "-c"},
                               {source}, object, true);
    ASSERT_EQ(c.status, 0) << c.err;
    objects.push_back(object);
  }
  std::string exe = root + "/obj dir/linked program.exe";
  program_result r = compile("i686-w64-mingw32", "gcc", {"-Wl,--ddis"}, objects, exe, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("<FILE name=\"" + root + "/obj dir/mathutil object.o\">\n\t\t<SECTION>.text$lcm</SECTION>"),
            std::string::npos)
      << r.out;
  std::set<std::string> names = symbols(exe);
  EXPECT_TRUE(names.count("gcd"));
  EXPECT_FALSE(names.count("lcm"));
  for (const auto& entry : fs::directory_iterator(root + "/obj dir"))
    EXPECT_EQ(entry.path().filename().string().find(".-"), std::string::npos) << entry.path();
}

TEST_F(toolchain, LinkerFailureFailsTheBuild) {
  write_file(root + "/src dir/broken.c", "int missing_function(void);\nint main(void) { return missing_function(); }\n");
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    program_result r = compile(triplet, "gcc", {"-ffunction-sections"}, {"broken.c"}, root + "/broken.exe", true);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("undefined reference to `"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("collect2: error: ld returned 1 exit status"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(root + "/broken.exe"));
  }
}

TEST_F(toolchain, CppWithLongMangledNames) {
  if (!have_tool("i686-w64-mingw32-g++")) GTEST_SKIP() << "i686-w64-mingw32-g++ is not installed";
  write_file(root + "/src dir/long names.cpp", R"(
#include <cstdio>
template <int N> struct Level { template <class T> static int deep(T value) { return Level<N - 1>::deep(value) + N; } };
template <> struct Level<0> { template <class T> static int deep(T value) { return (int)value; } };
template <class A, class B, class C, class D> struct VeryLongTemplateNameForTestingMangledSymbolLengths {
  __attribute__((noinline)) static int run(int x) { return Level<3>::deep(x) + sizeof(A) + sizeof(B) + sizeof(C) + sizeof(D); }
  __attribute__((noinline)) static int unused(int x) { return x * 1234567; }
};
struct FirstRatherLongStructureNameThatMakesTheMangledNameOfTheTemplateLonger {};
struct SecondRatherLongStructureNameThatMakesTheMangledNameOfTheTemplateLonger {};
struct ThirdRatherLongStructureNameThatMakesTheMangledNameOfTheTemplateLonger {};
struct FourthRatherLongStructureNameThatMakesTheMangledNameOfTheTemplateLonger {};
typedef VeryLongTemplateNameForTestingMangledSymbolLengths<FirstRatherLongStructureNameThatMakesTheMangledNameOfTheTemplateLonger,
    SecondRatherLongStructureNameThatMakesTheMangledNameOfTheTemplateLonger, ThirdRatherLongStructureNameThatMakesTheMangledNameOfTheTemplateLonger,
    FourthRatherLongStructureNameThatMakesTheMangledNameOfTheTemplateLonger> Long;
int never_called(int x) { return Long::unused(x); }
int main() { std::printf("%d\n", Long::run(5)); return 0; }
)");
  std::string exe = root + "/long names.exe";
  program_result r = compile("i686-w64-mingw32", "g++", {"-O1", "-fno-exceptions", "-ffunction-sections", "-fdata-sections"},
                             {"long names.cpp"}, exe, true);
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> names = symbols(exe);
  bool long_run = false;
  for (const std::string& name : names) {
    if (name.find("VeryLongTemplateName") != std::string::npos && name.find("3run") != std::string::npos) {
      long_run = true;
      EXPECT_GT(name.size(), 255u);
    }
    EXPECT_EQ(name.find("6unused"), std::string::npos) << name;
  }
  EXPECT_TRUE(long_run);
  EXPECT_FALSE(names.count("_Z12never_calledi"));
  EXPECT_TRUE(names.count("main"));
}

// Rows of the executable's line table, "file line", of the sample's sources.
std::set<std::string> line_rows(const std::string& exe) {
  program_result r = run_program({"objdump", "--dwarf=decodedline", exe});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> rows;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string file, number;
    if (words >> file >> number) rows.insert(file + " " + number);
  }
  return rows;
}

// A -g build keeps the debug information of everything it keeps, and the
// debug information keeps nothing alive.
TEST_F(toolchain, DebugInformationStays) {
  const args_t flags{"-g", "-O2", "-ffunction-sections", "-fdata-sections"};
  const std::vector<std::string> entry_rows = {"main.c 5", "mathutil.c 9", "mathutil.c 18", "strutil.c 4",
                                               "strutil.c 17", "table.c 9"};
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    SCOPED_TRACE(triplet);
    std::string plain = root + "/plain.exe", trimmed = root + "/trimmed.exe";
    ASSERT_EQ(compile(triplet, "gcc", flags, SAMPLE_SOURCES, plain, false).status, 0);
    program_result t = compile(triplet, "gcc", flags, SAMPLE_SOURCES, trimmed, true);
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    std::set<std::string> names = symbols(trimmed);
    EXPECT_TRUE(names.count("gcd"));
    EXPECT_FALSE(names.count("lcm"));
    EXPECT_FALSE(names.count("table_product"));
    std::set<std::string> before = line_rows(plain), after = line_rows(trimmed);
    for (const std::string& row : entry_rows) {
      EXPECT_TRUE(before.count(row)) << row;
      EXPECT_TRUE(after.count(row)) << row;
    }
    if (triplet == "x86_64-w64-mingw32" && have_tool("wine")) {
      program_result a = wine(plain), b = wine(trimmed);
      EXPECT_EQ(b.out, a.out);
      EXPECT_EQ(b.status, a.status);
    }
  }
}

// Nothing a path holds can make sectrim misread the dump: objects in a
// folder whose name begins like a relocation block.
TEST_F(toolchain, ObjectsInAFolderNamedLikeTheDumpsHeadings) {
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    SCOPED_TRACE(triplet);
    std::string folder = root + "/RELOCATIONS";
    fs::create_directories(folder);
    args_t objects;
    for (const std::string& source : SAMPLE_SOURCES) {
      std::string object = "RELOCATIONS/" + source.substr(0, source.size() - 2) + ".o";
      program_result c = compile(triplet, "gcc", {"-O2", "-ffunction-sections", "-fdata-sections", "-c"}, {source},
                                 root + "/" + object, true);
      ASSERT_EQ(c.status, 0) << c.err;
      objects.push_back(object);
    }
    std::string exe = root + "/relocations.exe";
    program_result r = run_program(
        [&] {
          args_t argv{triplet + "-gcc", "-fno-asynchronous-unwind-tables"};
          argv.insert(argv.end(), objects.begin(), objects.end());
          argv.insert(argv.end(), {"-o", exe, "-wrapper", wrapper(triplet)});
          return argv;
        }(),
        {root, "", {}, ""});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::set<std::string> names = symbols(exe);
    EXPECT_TRUE(names.count("gcd"));
    EXPECT_TRUE(names.count("mainCRTStartup"));
    EXPECT_FALSE(names.count("lcm"));
    if (triplet == "x86_64-w64-mingw32" && have_tool("wine")) {
      program_result run = wine(exe);
      EXPECT_EQ(run.status, 6);
      EXPECT_NE(run.out.find("gcd(84, 36) = 12"), std::string::npos) << run.out;
    }
    fs::remove_all(folder);
  }
}

// ld -r main.o lib.o -o lib.o: the real linker refuses, and lib.o stays.
TEST_F(toolchain, OutputThatIsAnInputIsLeftToTheLinker) {
  std::string folder = fs::path(wrapper("i686-w64-mingw32")).parent_path().string();
  for (std::string source : {"main.c", "mathutil.c"}) {
    program_result c = compile("i686-w64-mingw32", "gcc", {"-O2", "-ffunction-sections", "-c"}, {source},
                               root + "/" + source.substr(0, source.size() - 2) + ".o", false);
    ASSERT_EQ(c.status, 0) << c.err;
  }
  std::string before = read_file(root + "/mathutil.o");
  program_result r = run_program({folder + "/ld", "-r", "main.o", "mathutil.o", "-o", "mathutil.o"}, {root, folder, {}, ""});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("sectrim: the output mathutil.o is also an input; linking the objects untouched"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("input file 'mathutil.o' is the same as output file"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(root + "/mathutil.o"), before);
}

// gcc given an @file hands the linker a response file of its own.
TEST_F(toolchain, ResponseFilesFromTheCompilerDriver) {
  write_file(root + "/src dir/opts", "-O2 -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables "
                                     "main.c mathutil.c strutil.c table.c -Wl,--ddis");
  std::string exe = root + "/rsp.exe";
  program_result r = run_program({"i686-w64-mingw32-gcc", "@opts", "-o", exe, "-wrapper", wrapper("i686-w64-mingw32")},
                                 {root + "/src dir", "", {}, ""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("<SECTION>.text$lcm</SECTION>"), std::string::npos) << r.out;
  EXPECT_FALSE(symbols(exe).count("lcm"));
}

}  // namespace
