// The real MinGW tool chain building through the wrapper folder that
// tools/mingw-wrap creates. Skipped where the cross compilers are absent.
#include <unistd.h>

#include <map>

#include "tests/e2e/toolchain_fixture.h"

namespace {

using namespace toolchain_tests;

// Builds small C and C++ programs for the two MinGW targets, mostly once plainly and once through
// the wrapper, and compares the results. The last argument of compile() and build() chooses
// between the two ways. The executables are then examined by symbol name, literal, section size,
// line table or debug report, and the 64-bit ones are also run where wine is installed. A plain
// build serves as the reference, so many checks first show that an item exists there before its
// absence from the trimmed build counts. The fixtures are parameterized and get their runs from
// the instantiations at the end.
struct sample_config {
  std::string triplet;
  bool sections;  // -ffunction-sections -fdata-sections
  std::string opt;
};

// Covers eight configurations: two targets, with and without sections, at two optimization levels.
// All of them write the same two output names, so each round must finish its checks before the
// next one overwrites the files. A failed ASSERT ends the whole test, not just its round.
TEST_P(toolchain, SampleProgramLosesWhatNothingReaches) {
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
          // The expected count comes from the plain build instead of being fixed at 1, so a name
          // that the ordinary build does not show either is not held against the trimming.
          EXPECT_EQ(after.count(name), before.count(name)) << name << " was reached but is gone";
        }
        for (const std::string& name : unused_items) {
          // If the plain build lacked the name, its absence after trimming would prove nothing.
          // That makes this an ASSERT.
          ASSERT_TRUE(before.count(name)) << name;
          // Functions and data get sections of their own only with the
          // options; without them the code that refers to them is pinned.
          EXPECT_EQ(after.count(name), sections ? 0u : 1u) << name;
        }
        EXPECT_TRUE(contains(trimmed, "Hello from the sample program"));
        EXPECT_TRUE(contains(trimmed, "Wednesday"));
        // The literal that only farewell uses goes with it, on both targets.
        EXPECT_EQ(contains(trimmed, UNUSED_LITERAL), !sections);
        // Nothing is left behind beside the output.
        for (const auto& entry : fs::directory_iterator(root))
          EXPECT_EQ(entry.path().filename().string().find(".-"), std::string::npos) << entry.path();

        // Only the 64-bit programs are run; the 32-bit ones are judged by the checks above alone.
        if (triplet == "x86_64-w64-mingw32" && have_tool("wine")) {
          program_result a = wine(plain), b = wine(trimmed);
          // The sample's normal exit status is 6, so a status of 0 would be a failure here. The
          // plain run is checked against fixed values first, then the trimmed run against the
          // plain one.
          EXPECT_EQ(a.status, 6) << a.err;
          EXPECT_NE(a.out.find("gcd(84, 36) = 12"), std::string::npos) << a.out;
          EXPECT_EQ(b.out, a.out);
          EXPECT_EQ(b.status, a.status);
        }
      }
    }
  }
}

// What collect2 takes itself at link time never reaches the linker: the
// link is trimmed as without it. An LTO build links too (untouched: its
// objects hold code that only the linker's plugin follows).
TEST_P(toolchain, Collect2sOptionsAtLinkTime) {
  struct flag_case {
    args_t flags;
    bool trimmed;
  };
  // The LTO link too: sectrim runs the LTO step itself, then trims its
  // output (with lld behind it as well, which cannot read the compiler's
  // LTO objects itself).
  const flag_case cases[] = {
      {{"-fno-lto"}, true},
      {{"-flto-partition=none", "-fuse-ld=bfd"}, true},
      {{"-flto", "-flto=2"}, true},
  };
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    for (const flag_case& c : cases) {
      SCOPED_TRACE(triplet + " " + c.flags[0]);
      args_t flags{"-O2", "-ffunction-sections", "-fdata-sections"};
      flags.insert(flags.end(), c.flags.begin(), c.flags.end());
      std::string plain = root + "/plain.exe", trimmed = root + "/trimmed.exe";
      bool lto = c.flags[0] == "-flto";
      program_result p = compile(triplet, "gcc", flags, SAMPLE_SOURCES, plain, false, lto);
      ASSERT_EQ(p.status, 0) << p.err;
      program_result t = compile(triplet, "gcc", flags, SAMPLE_SOURCES, trimmed, true);
      ASSERT_EQ(t.status, 0) << t.err;
      EXPECT_EQ(symbols(trimmed).count("farewell"), c.trimmed ? 0u : symbols(plain).count("farewell"));
      if (c.trimmed) {
        EXPECT_EQ(t.err, "");
      }
      if (triplet == "x86_64-w64-mingw32" && have_tool("wine")) {
        program_result a = wine(plain), b = wine(trimmed);
        EXPECT_EQ(b.out, a.out);
        EXPECT_EQ(b.status, a.status);
      }
    }
  }
}

// With -pipe, gcc connects the compiler and the assembler by a pipe instead of a temporary file,
// so the wrapper meets the same build with its input arriving another way. Both builds go through
// the wrapper; only the flag differs.
TEST_P(toolchain, PipeGivesTheSameResult) {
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
    EXPECT_FALSE(contains(piped, UNUSED_LITERAL));
    // Sizes are compared and not bytes, because a PE header holds a link time stamp that can
    // differ between two otherwise equal links.
    EXPECT_EQ(fs::file_size(piped), fs::file_size(direct));
  }
}

TEST_P(toolchain, ObjectsWithBlanksInTheirPaths) {
  // The folder, the object names and later the executable's name all hold a blank, so an argument
  // or a dump line split at blanks anywhere on the way breaks this test.
  fs::create_directories(root + "/obj dir");
  args_t objects;
  for (const std::string& source : SAMPLE_SOURCES) {
    // Dropping the last two characters takes off ".c": mathutil.c becomes "mathutil object.o".
    // Every sample source must therefore end in a two-character extension.
    std::string object = root + "/obj dir/" + source.substr(0, source.size() - 2) + " object.o";
    program_result c = compile("i686-w64-mingw32", "gcc", {"-O2", "-ffunction-sections", "-fdata-sections", "-c"},
                               {source}, object, true);
    ASSERT_EQ(c.status, 0) << c.err;
    objects.push_back(object);
  }
  std::string exe = root + "/obj dir/linked program.exe";
  program_result r = compile("i686-w64-mingw32", "gcc", {"-Wl,--ddis"}, objects, exe, true);
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected text joins the file's heading directly to the first section below it, so it fixes
  // the report's order and tabs too: .text$lcm must be the first section listed for the mathutil
  // object.
  EXPECT_NE(r.out.find("<FILE name=\"" + root + "/obj dir/mathutil object.o\">\n\t\t<SECTION>.text$lcm</SECTION>"),
            std::string::npos)
      << r.out;
  std::set<std::string> names = symbols(exe);
  // gcd and lcm come from the same object, so this shows that single sections were dropped, not
  // whole files.
  EXPECT_TRUE(names.count("gcd"));
  EXPECT_FALSE(names.count("lcm"));
  for (const auto& entry : fs::directory_iterator(root + "/obj dir"))
    EXPECT_EQ(entry.path().filename().string().find(".-"), std::string::npos) << entry.path();
}

TEST_P(toolchain, LinkerFailureFailsTheBuild) {
  write_file(root + "/src dir/broken.c", "int missing_function(void);\nint main(void) { return missing_function(); }\n");
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    program_result r = compile(triplet, "gcc", {"-ffunction-sections"}, {"broken.c"}, root + "/broken.exe", true);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(lld() ? "error: undefined symbol: " : "undefined reference to `"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("collect2: error: ld returned 1 exit status"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(root + "/broken.exe"));
    // The user's own error reads as in the plain link, naming the user's
    // object and the linker as the user knows it, after one line of ours.
    program_result c = run_program({triplet + "-gcc", "-c", "broken.c", "-o", "broken.o"}, {root + "/src dir", "", {}, ""});
    ASSERT_EQ(c.status, 0) << c.err;
    program_result plain = build(triplet, "gcc", {"broken.o", "-o", "broken.exe"}, false);
    program_result trimmed = build(triplet, "gcc", {"broken.o", "-o", "broken.exe"}, true);
    EXPECT_EQ(trimmed.status, plain.status);
    std::string ours = trimmed.err.substr(0, trimmed.err.find('\n') + 1);
    EXPECT_EQ(ours.rfind("sectrim: the trimmed link failed (", 0), 0u) << trimmed.err;
    EXPECT_NE(ours.find("; linking the objects untouched"), std::string::npos) << ours;
    // (The plain lld link runs without collect2, which says that it failed.)
    std::string theirs = trimmed.err.substr(ours.size());
    if (lld()) theirs = std::regex_replace(theirs, std::regex("collect2: error: ld returned 1 exit status\n$"), "");
    EXPECT_EQ(theirs, plain.err);
    EXPECT_EQ(trimmed.err.find(".-trim"), std::string::npos) << trimmed.err;
  }
}

// A file system with little room, the output and the kept copies on it:
// wherever the plain link fits, the link through the wrappers does, and
// leaves room for the plain links after it.
TEST_P(toolchain, LittleRoomLinksAsThePlainLinkDoes) {
  if (geteuid() != 0) GTEST_SKIP() << "a small file system is mounted only as root";
  std::string shop = std::string(SOURCE_DIR) + "/tests/fixtures/programs/shop/";
  std::string triplet = "x86_64-w64-mingw32";
  args_t objects;
  for (const char* f : {"main", "item", "inventory", "report"}) {
    objects.push_back(root + "/" + f + ".o");
    program_result c = run_program({triplet + "-g++", "-O2", "-ffunction-sections", "-fdata-sections", "-c",
                                    shop + f + ".cpp", "-o", objects.back()});
    ASSERT_EQ(c.status, 0) << c.err;
  }
  std::string disk = root + "/small disk";
  fs::create_directories(disk);
  auto link = [&](const std::string& output, bool wrapped) {
    args_t args = objects;
    args.insert(args.end(), {"-static", "-o", disk + "/" + output});
    args_t how = wrapped ? args_t{"-wrapper", wrapper(triplet)} : plain_linker();
    args.insert(args.end(), how.begin(), how.end());
    args.insert(args.begin(), triplet + "-g++");
    return run_program(args, {root, "", {{"SECTRIM_CACHE_DIR", disk + "/kept"}}, ""});
  };
  size_t fitted = 0;
  for (int megabytes : {4, 8, 12, 16, 24}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    if (run_program({"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(megabytes) + "m", "tmpfs", disk}).status != 0)
      GTEST_SKIP() << "no file system can be mounted here";
    program_result plain = link("plain.exe", false);
    if (plain.status == 0) {
      ++fitted;
      fs::remove(disk + "/plain.exe");
      program_result trimmed = link("trimmed.exe", true);
      EXPECT_EQ(trimmed.status, 0) << trimmed.err;
      EXPECT_TRUE(fs::exists(disk + "/trimmed.exe"));
      fs::remove(disk + "/trimmed.exe");
      program_result again = link("plain.exe", false);
      EXPECT_EQ(again.status, 0) << again.err;
      // Nothing of the run's is left but what it keeps.
      for (const auto& entry : fs::directory_iterator(disk))
        EXPECT_TRUE(entry.path().filename() == "kept" || entry.path().filename() == "plain.exe") << entry.path();
    }
    run_program({"umount", disk});
  }
  EXPECT_GT(fitted, 2u);
}

// An output named like an option (the linker reads "-o" and the name that
// follows as it is): the program is the plain link's, with the real linkers.
TEST_P(toolchain, OutputNamesThatLookLikeOptions) {
  std::string triplet = "x86_64-w64-mingw32";
  for (const char* name : {"-Lx.exe", "-dash.exe"}) {
    SCOPED_TRACE(name);
    args_t objects;
    for (const std::string& source : SAMPLE_SOURCES) {
      std::string object = source.substr(0, source.size() - 2) + ".o";
      ASSERT_EQ(run_program({triplet + "-gcc", "-O2", "-ffunction-sections", "-fdata-sections", "-c", source, "-o",
                             object}, {root + "/src dir", "", {}, ""}).status, 0);
      objects.push_back(object);
    }
    std::map<bool, std::string> out;
    for (bool wrapped : {false, true}) {
      std::string folder = root + (wrapped ? "/trimmed" : "/plain");
      fs::create_directories(folder);
      for (const std::string& object : objects)
        fs::copy_file(root + "/src dir/" + object, folder + "/" + object, fs::copy_options::overwrite_existing);
      args_t argv{triplet + "-gcc", "-o", name};
      argv.insert(argv.end(), objects.begin(), objects.end());
      args_t how = wrapped ? args_t{"-wrapper", wrapper(triplet)} : plain_linker();
      argv.insert(argv.end(), how.begin(), how.end());
      program_result r = run_program(argv, {folder, "", {}, ""});
      ASSERT_EQ(r.status, 0) << r.err;
      if (wrapped) {
        EXPECT_EQ(r.err, "");
      }
      out[wrapped] = folder + "/" + name;
    }
    EXPECT_FALSE(symbols(out[true]).count("farewell"));
    if (have_tool("wine")) {
      program_result a = wine(out[false]), b = wine(out[true]);
      EXPECT_EQ(b.out, a.out);
      EXPECT_EQ(b.status, a.status);
    }
  }
}

TEST_P(toolchain, CppWithLongMangledNames) {
  if (!have_tool("i686-w64-mingw32-g++")) GTEST_SKIP() << "i686-w64-mingw32-g++ is not installed";
  // The four long structure names become template arguments, and the mangled name of each member
  // function spells them out. noinline keeps run and unused as functions with symbols of their
  // own. unused is called only by never_called, which nobody calls, so removing it takes following
  // a chain of two dead functions.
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
    // Mangled names write the length before each identifier, so run appears as "3run" and unused
    // as "6unused". Searching for these forms avoids a chance match inside a longer word.
    if (name.find("VeryLongTemplateName") != std::string::npos && name.find("3run") != std::string::npos) {
      long_run = true;
      // Guards the test's own premise: if the names in the source were shortened, the long-name
      // case would no longer be exercised.
      EXPECT_GT(name.size(), 255u);
    }
    EXPECT_EQ(name.find("6unused"), std::string::npos) << name;
  }
  // Without this flag the loop would pass silently when no symbol matched at all.
  EXPECT_TRUE(long_run);
  // never_called has 12 letters and takes an int, hence "12never_calledi". The 32-bit target puts
  // one more "_" before each C-level name and symbols() takes one off, so the usual "_Z" start
  // remains here.
  EXPECT_FALSE(names.count("_Z12never_calledi"));
  EXPECT_TRUE(names.count("main"));
}

// Rows of the executable's line table, "file line", of the sample's sources.
std::set<std::string> line_rows(const std::string& exe) {
  program_result r = run_program({"objdump", "--dwarf=decodedline", exe});
  // An EXPECT, because ASSERT macros return without a value and cannot be used in a function that
  // returns the rows.
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> rows;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string file, number;
    // Only the first two columns are kept, so a row such as "main.c 5 0x140001450" gives "main.c
    // 5". Headings of the dump enter the set as well, which does no harm because callers look up
    // particular rows. Several addresses for one source line fall together into one entry.
    if (words >> file >> number) rows.insert(file + " " + number);
  }
  return rows;
}

// A -g build keeps the debug information of everything it keeps, and the
// debug information keeps nothing alive.
TEST_P(toolchain, DebugInformationStays) {
  const args_t flags{"-g", "-O2", "-ffunction-sections", "-fdata-sections"};
  // These are line numbers in the sample sources. Adding or removing a line above one of them
  // there means updating this list; the check against the plain build tells such a shift apart
  // from debug information lost in trimming.
  const std::vector<std::string> entry_rows = {"main.c 5", "mathutil.c 9", "mathutil.c 18", "strutil.c 4",
                                               "strutil.c 17", "table.c 9"};
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    SCOPED_TRACE(triplet);
    std::string plain = root + "/plain.exe", trimmed = root + "/trimmed.exe";
    ASSERT_EQ(compile(triplet, "gcc", flags, SAMPLE_SOURCES, plain, false).status, 0);
    program_result t = compile(triplet, "gcc", flags, SAMPLE_SOURCES, trimmed, true);
    ASSERT_EQ(t.status, 0) << t.err;
    // A successful link must also be a quiet one: a warning about the debug sections would fail
    // here although the status is 0.
    EXPECT_EQ(t.err, "");
    std::set<std::string> names = symbols(trimmed);
    // The debug information describes lcm and table_product too and refers to their addresses. If
    // those references counted as uses, both would still be present.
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
TEST_P(toolchain, ObjectsInAFolderNamedLikeTheDumpsHeadings) {
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    SCOPED_TRACE(triplet);
    std::string folder = root + "/RELOCATIONS";
    fs::create_directories(folder);
    args_t objects;
    for (const std::string& source : SAMPLE_SOURCES) {
      // The object path is relative so that the name itself begins with "RELOCATIONS". With root
      // in front, a dump line naming the file would begin with root's path and the case would not
      // be tested. The compile step below still writes to the full path.
      std::string object = "RELOCATIONS/" + source.substr(0, source.size() - 2) + ".o";
      program_result c = compile(triplet, "gcc", {"-O2", "-ffunction-sections", "-fdata-sections", "-c"}, {source},
                                 root + "/" + object, true);
      ASSERT_EQ(c.status, 0) << c.err;
      objects.push_back(object);
    }
    std::string exe = root + "/relocations.exe";
    // The command is put together here instead of through compile() so that the relative object
    // names reach the linker as they are. It has to run in root, where those names resolve.
    program_result r = run_program(
        [&] {
          // The lambda exists because a range of objects has to go into the middle of the argument
          // list, which a braced list cannot express. It is called at once, and its result is the
          // argument vector.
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
    // The entry point comes from the start-up objects and not from this folder, so it shows that
    // the rest of the link was read correctly as well.
    EXPECT_TRUE(names.count("mainCRTStartup"));
    EXPECT_FALSE(names.count("lcm"));
    if (triplet == "x86_64-w64-mingw32" && have_tool("wine")) {
      program_result run = wine(exe);
      EXPECT_EQ(run.status, 6);
      EXPECT_NE(run.out.find("gcd(84, 36) = 12"), std::string::npos) << run.out;
    }
    // The second target starts with an empty folder, so no object of the first can slip into its
    // link.
    fs::remove_all(folder);
  }
}

// ld -r main.o lib.o -o lib.o: the real linker refuses, and lib.o stays.
TEST_P(toolchain, OutputThatIsAnInputIsLeftToTheLinker) {
  // wrapper() gives the path of a file inside the wrapper folder. The test needs the folder
  // itself, because it calls the ld in it directly, without gcc.
  std::string folder = fs::path(wrapper("i686-w64-mingw32")).parent_path().string();
  for (std::string source : {"main.c", "mathutil.c"}) {
    program_result c = compile("i686-w64-mingw32", "gcc", {"-O2", "-ffunction-sections", "-c"}, {source},
                               root + "/" + source.substr(0, source.size() - 2) + ".o", false);
    ASSERT_EQ(c.status, 0) << c.err;
  }
  // The object's bytes are saved before the link, since an unchanged name or size would not show
  // that the contents survived.
  std::string before = read_file(root + "/mathutil.o");
  // mathutil.o is both the second input and the output. A wrapper that wrote or cleared the output
  // early would destroy an input, so the names are given exactly alike and relative to root.
  program_result r = run_program({folder + "/ld", "-r", "main.o", "mathutil.o", "-o", "mathutil.o"}, {root, folder, {}, ""});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("sectrim: the output mathutil.o is also an input; linking the objects untouched"),
            std::string::npos)
      << r.err;
  // The second message is the GNU linker's own wording and is only expected when that linker runs.
  // The failing status and the untouched file are required with either.
  if (!lld()) {
    EXPECT_NE(r.err.find("input file 'mathutil.o' is the same as output file"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(root + "/mathutil.o"), before);
}

// gcc given an @file hands the linker a response file of its own.
TEST_P(toolchain, ResponseFilesFromTheCompilerDriver) {
  // Flags, sources and the report option all stand in the file, so almost nothing is left on the
  // command line. The source names are relative, which is why gcc runs in the source folder below.
  write_file(root + "/src dir/opts", "-O2 -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables "
                                     "main.c mathutil.c strutil.c table.c -Wl,--ddis");
  std::string exe = root + "/rsp.exe";
  program_result r = run_program({"i686-w64-mingw32-gcc", "@opts", "-o", exe, "-wrapper", wrapper("i686-w64-mingw32")},
                                 {root + "/src dir", "", {}, ""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The section report proves that --ddis and the objects were found although they came by way of
  // a response file; a link that merely passed them on would print no report.
  EXPECT_NE(r.out.find("<SECTION>.text$lcm</SECTION>"), std::string::npos) << r.out;
  EXPECT_FALSE(symbols(exe).count("lcm"));
}

// The 64-bit target with the compilers' default unwind tables: unused
// functions go, with their .pdata and .xdata.
TEST_P(toolchain, DefaultUnwindTablesOfC) {
  // The source names travel in the flags because build() takes one complete argument list, unlike
  // compile(), which takes sources and output apart.
  const args_t flags{"-O2", "-ffunction-sections", "-fdata-sections", "main.c", "mathutil.c", "strutil.c", "table.c"};
  std::string plain = root + "/plain.exe", trimmed = root + "/trimmed.exe";
  args_t plain_args = flags, trimmed_args = flags;
  plain_args.insert(plain_args.end(), {"-o", plain});
  // Only the wrapped build gets --ddis; the loop below reads its report.
  trimmed_args.insert(trimmed_args.end(), {"-o", trimmed, "-Wl,--ddis"});
  ASSERT_EQ(build("x86_64-w64-mingw32", "gcc", plain_args, false).status, 0);
  program_result t = build("x86_64-w64-mingw32", "gcc", trimmed_args, true);
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "");
  for (const char* gone : {"lcm", "pow_mod", "table_product", "farewell"}) {
    EXPECT_FALSE(symbols(trimmed).count(gone)) << gone;
    // Each removed function must be reported with three sections: for lcm these are .text$lcm,
    // .xdata$lcm and .pdata$lcm. An unwind entry left behind would refer to code that is gone.
    for (const char* part : {".text$", ".xdata$", ".pdata$"})
      EXPECT_NE(t.out.find("<SECTION>" + std::string(part) + gone + "</SECTION>"), std::string::npos) << part << gone;
  }
  EXPECT_TRUE(symbols(trimmed).count("gcd"));
  // Four functions fewer: four unwind entries of 12 bytes fewer.
  EXPECT_EQ(section_size(plain, ".pdata") - section_size(trimmed, ".pdata"), 4u * 12u);
  if (have_tool("wine")) {
    program_result a = wine(plain), b = wine(trimmed);
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(a.status, 6);
  }
}

TEST_P(toolchain, DefaultUnwindTablesOfCpp) {
  if (!have_tool("x86_64-w64-mingw32-g++")) GTEST_SKIP() << "x86_64-w64-mingw32-g++ is not installed";
  fs::copy_file(std::string(SOURCE_DIR) + "/tests/fixtures/programs/shapes.cpp", root + "/src dir/shapes.cpp");
  std::string plain = root + "/plain.exe", trimmed = root + "/trimmed.exe";
  for (bool wrapped : {false, true}) {
    // -static links the C++ runtime into the program, so it runs without runtime DLLs beside it.
    // It also brings the library's own code and unwind data into the trimmed link.
    program_result r = build("x86_64-w64-mingw32", "g++",
                             {"-O2", "-ffunction-sections", "-fdata-sections", "-static", "shapes.cpp", "-o",
                              wrapped ? trimmed : plain},
                             wrapped);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  // (symbols() takes the first "_" off every name)
  EXPECT_TRUE(symbols(plain).count("Z15unused_functioni"));
  // unused_function has 15 letters and takes an int, so its mangled name is _Z15unused_functioni,
  // and symbols() leaves Z15unused_functioni. Its presence in the plain build was checked just
  // before.
  EXPECT_FALSE(symbols(trimmed).count("Z15unused_functioni"));
  EXPECT_TRUE(symbols(trimmed).count("Z5riskyi"));
  // Only a decrease is asked for, not a number of bytes, because the runtime library's share
  // depends on the installed tool chain.
  EXPECT_LT(section_size(trimmed, ".pdata"), section_size(plain, ".pdata"));
  if (have_tool("wine")) {
    program_result a = wine(plain), b = wine(trimmed);
    // The first line is printed after an exception was caught, so equal output from the trimmed
    // program shows that unwinding still finds its tables. The line ends are "\r\n" because
    // Windows text output turns each "\n" into that pair.
    EXPECT_EQ(a.out, "caught too big\r\n4 2\r\n");
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.status, a.status);
  }
}

// x86-64 symbols keep their leading "_": a function named _twin is no
// function twin.
TEST_P(toolchain, LeadingUnderscoreOnX86_64) {
  // On the 32-bit target these two functions become __twin and _twin, on the 64-bit one _twin and
  // twin. The same symbol _twin thus means a different function on each, and code that strips an
  // underscore regardless of the target confuses them.
  write_file(root + "/src dir/twin.c", "int _twin(int x) { return x + 1; }\nint twin(int x) { return x - 1; }\n");
  write_file(root + "/src dir/call.c",
             "#include <stdio.h>\nint _twin(int);\nint main(void) { printf(\"%d\\n\", _twin(41)); return 0; }\n");
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    std::string exe = root + "/twin.exe";
    program_result r = build(triplet, "gcc", {"-O2", "-ffunction-sections", "call.c", "twin.c", "-o", exe}, true);
    ASSERT_EQ(r.status, 0) << triplet << r.err;
    // symbols() takes off one "_", so the called function appears as _twin on the 32-bit target
    // and as twin on the 64-bit one; either spelling is accepted.
    EXPECT_TRUE(symbols(exe).count("_twin") || symbols(exe).count("twin")) << triplet;
    if (triplet == "x86_64-w64-mingw32" && have_tool("wine")) {
      // _twin(41) gives 42, while a call that ended up in twin would give 40.
      EXPECT_EQ(wine(exe).out, "42\r\n");
    }
  }
}

// A DLL that exports through __declspec(dllexport) keeps its exports without
// --save; a program that uses it runs as with the plain build.
TEST_P(toolchain, DllExportsAreKept) {
  // The exports cover a plain function, a __stdcall function and a data item. __stdcall adds "@4"
  // to the 32-bit symbol of dll_std, so its symbol and its source name differ there. dll_unused is
  // the control: not exported and not called, it has to go.
  write_file(root + "/src dir/dll.c",
             "__declspec(dllexport) int dll_add(int a, int b) { return a + b; }\n"
             "__declspec(dllexport) int __stdcall dll_std(int a) { return a * 3; }\n"
             "__declspec(dllexport) const int dll_data = 7;\n"
             "int dll_unused(int a) { return a * 11; }\n");
  write_file(root + "/src dir/use.c",
             "#include <stdio.h>\n__declspec(dllimport) int dll_add(int, int);\n"
             "__declspec(dllimport) int __stdcall dll_std(int);\n__declspec(dllimport) const int dll_data;\n"
             "int main(void) { printf(\"%d %d %d\\n\", dll_add(2, 3), dll_std(4), dll_data); return 0; }\n");
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    SCOPED_TRACE(triplet);
    for (bool wrapped : {false, true}) {
      // The tag names the DLL, its import library and the program that uses them, so the plain and
      // the trimmed set lie side by side. "plain" gives plain.dll, libplain.a and use-plain.exe,
      // and -lplain finds the library.
      std::string tag = wrapped ? "trimmed" : "plain";
      std::string dll = root + "/src dir/" + tag + ".dll";
      // The 32-bit target's .eh_frame would keep every function.
      args_t args{"-O2", "-ffunction-sections", "-fdata-sections", "-shared", "dll.c", "-o", dll,
                  "-Wl,--out-implib," + root + "/src dir/lib" + tag + ".a"};
      if (triplet == "i686-w64-mingw32") args.push_back("-fno-asynchronous-unwind-tables");
      program_result r = build(triplet, "gcc", args, wrapped);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      program_result exports = run_program({"objdump", "-p", dll});
      for (const char* name : {"dll_add", "dll_std", "dll_data"})
        EXPECT_NE(exports.out.find(name), std::string::npos) << name;
      if (wrapped) {
        EXPECT_FALSE(symbols(dll).count("dll_unused"));
      }
      // The client program is linked without the wrapper in both rounds, so a difference between
      // the two runs can only stem from the DLL.
      r = build(triplet, "gcc", {"-O2", "use.c", "-L.", "-l" + tag, "-o", root + "/src dir/use-" + tag + ".exe"}, false);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    if (triplet == "x86_64-w64-mingw32" && have_tool("wine")) {
      // Each program lies in the folder of its DLL, which is where Windows looks first.
      program_result a = wine(root + "/src dir/use-plain.exe"), b = wine(root + "/src dir/use-trimmed.exe");
      // The three numbers are 2 + 3, 4 * 3 and the exported constant 7.
      EXPECT_EQ(a.out, "5 12 7\r\n");
      EXPECT_EQ(b.out, a.out);
      EXPECT_EQ(b.status, a.status);
    }
  }
}

// secsplit pays for itself: splitting the literals never makes the
// executable larger, with or without the linker's --gc-sections.
TEST_P(toolchain, SplittingNeverCostsBytes) {
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    SCOPED_TRACE(triplet);
    args_t flags{"-O2", "-ffunction-sections", "-fdata-sections", "-c"};
    if (triplet == "i686-w64-mingw32") flags.push_back("-fno-asynchronous-unwind-tables");
    fs::create_directories(root + "/plain objects");
    fs::create_directories(root + "/split objects");
    args_t plain_objects, split_objects;
    for (const std::string& source : SAMPLE_SOURCES) {
      std::string object = source.substr(0, source.size() - 2) + ".o";
      // Each source is compiled twice, and the wrapper takes part only in the second round. The
      // two sets of objects go to separate folders under the same file names, so the later links
      // differ only in which set and which options they use.
      for (bool split : {false, true}) {
        std::string path = root + (split ? "/split objects/" : "/plain objects/") + object;
        args_t args = flags;
        args.insert(args.end(), {source, "-o", path});
        program_result r = build(triplet, "gcc", args, split);
        ASSERT_EQ(r.status, 0) << r.err;
        (split ? split_objects : plain_objects).push_back(path);
      }
    }
    // The size of what is loaded: the executable without its symbol table,
    // where each new section adds a symbol of its own.
    auto link = [&](const args_t& objects, const std::string& exe, bool wrapped, bool gc) {
      // Returns the size of the stripped file together with the size of .rdata. The section is
      // measured in the unstripped executable, the file size in a stripped copy, so the original
      // keeps its symbols.
      args_t args = objects;
      args.insert(args.end(), {"-o", root + "/" + exe});
      if (gc) args.push_back("-Wl,--gc-sections");
      program_result r = build(triplet, "gcc", args, wrapped);
      EXPECT_EQ(r.status, 0) << r.err;
      std::string stripped = root + "/stripped-" + exe;
      EXPECT_EQ(run_program({triplet + "-strip", "--strip-all", "-o", stripped, root + "/" + exe}).status, 0);
      return std::make_pair(fs::file_size(stripped), section_size(root + "/" + exe, ".rdata"));
    };
    // Five links: neither step, trimming alone, splitting with trimming, the linker's own
    // --gc-sections alone, and all of them together. Each comparison below changes one side at a
    // time or sets the full combination against --gc-sections.
    auto plain = link(plain_objects, "plain.exe", false, false);
    auto trimmed = link(plain_objects, "trimmed.exe", true, false);
    auto both = link(split_objects, "both.exe", true, false);
    auto gc = link(plain_objects, "gc.exe", false, true);
    auto both_gc = link(split_objects, "both-gc.exe", true, true);
    // File sizes may be equal, because PE sections are padded in the file to a fixed alignment and
    // a small saving can vanish in the padding. The .rdata sizes below must be strictly smaller.
    EXPECT_LE(trimmed.first, plain.first);
    EXPECT_LE(both.first, trimmed.first);
    EXPECT_LE(both_gc.first, gc.first);
    EXPECT_LT(both.second, trimmed.second);  // read-only data: less, not more
    EXPECT_LT(both_gc.second, gc.second);
    EXPECT_FALSE(contains(root + "/both.exe", UNUSED_LITERAL));
    if (triplet == "x86_64-w64-mingw32" && have_tool("wine")) {
      program_result a = wine(root + "/plain.exe");
      for (const char* exe : {"/trimmed.exe", "/both.exe", "/gc.exe", "/both-gc.exe"}) {
        program_result b = wine(root + exe);
        EXPECT_EQ(b.out, a.out) << exe;
        EXPECT_EQ(b.status, a.status) << exe;
      }
    }
  }
}

// Items of other alignments one after the other: the linker orders the
// .rdata$ sections by name, and the names put the most aligned first, so
// splitting costs no padding between neighbours. Moving the items to the
// end shifts the sections that stood after them, which may change the
// padding before the next aligned one: less than the largest alignment of
// .rdata (32 bytes), once for the image.
TEST_P(toolchain, SplitItemsLieByAlignment) {
  fs::copy_file(std::string(SOURCE_DIR) + "/tests/fixtures/programs/mixed.c", root + "/src dir/mixed.c");
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    SCOPED_TRACE(triplet);
    // Keyed by whether the object was split: false holds the plain size, true the split one.
    std::map<bool, unsigned long> rdata;
    for (bool split : {false, true}) {
      // Both rounds use the same object file, so each link has to follow its own compile directly.
      // The executables have separate names because both are run afterwards.
      std::string object = root + "/mixed.o", exe = root + (split ? "/split.exe" : "/plain.exe");
      program_result c = build(triplet, "gcc", {"-O2", "-ffunction-sections", "-fdata-sections", "-c", "mixed.c", "-o", object}, split);
      ASSERT_EQ(c.status, 0) << c.err;
      // Both links go through the wrapper; only the compile step differs, so the sizes compare
      // splitting and nothing else.
      program_result l = build(triplet, "gcc", {object, "-o", exe}, true);
      ASSERT_EQ(l.status, 0) << l.err;
      rdata[split] = section_size(exe, ".rdata");
    }
    // The 32 is added on the right instead of subtracting the sizes, since these are unsigned and
    // a smaller split result would wrap around. With a plain size of 1000, up to 1031 is accepted.
    EXPECT_LT(rdata[true], rdata[false] + 32);
    if (triplet == "x86_64-w64-mingw32" && have_tool("wine")) {
      program_result a = wine(root + "/plain.exe"), b = wine(root + "/split.exe");
      EXPECT_EQ(b.out, a.out);
      EXPECT_EQ(b.status, a.status);
    }
  }
}

// --dsum counts what the link lost: the bytes it names are those of the
// removed sections in the objects' own section tables.
TEST_P(toolchain, SummaryCountsTheRemovedBytes) {
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    SCOPED_TRACE(triplet);
    args_t objects;
    for (const std::string& source : SAMPLE_SOURCES) {
      std::string object = root + "/" + triplet + "-" + source.substr(0, source.size() - 2) + ".o";
      args_t flags{"-O2", "-ffunction-sections", "-fdata-sections", "-c", source, "-o", object};
      if (triplet == "i686-w64-mingw32") flags.push_back("-fno-asynchronous-unwind-tables");
      program_result c = build(triplet, "gcc", flags, true);
      ASSERT_EQ(c.status, 0) << c.err;
      objects.push_back(object);
    }
    args_t args = objects;
    // gcc splits the -Wl argument at its commas and hands over two options. The section list is
    // read from standard output and the summary from standard error, so the test can recompute one
    // from the other.
    args.insert(args.end(), {"-o", root + "/summed.exe", "-Wl,--dsum,--ddis"});
    program_result r = build(triplet, "gcc", args, true);
    ASSERT_EQ(r.status, 0) << r.err;
    // The sizes of the discarded sections of our objects, from objdump -h.
    unsigned long long bytes = 0, sections = 0, ident_bytes = 0, ident_sections = 0;
    std::istringstream report(r.out);
    std::string line, file;
    // Section sizes of the file whose heading was read last. They are cleared at each heading,
    // since the same section name may occur in many objects.
    std::map<std::string, unsigned long long> sizes;
    while (std::getline(report, line)) {
      if (line.find("<FILE name=\"") != std::string::npos) {
        file = line.substr(line.find('"') + 1, line.rfind('"') - line.find('"') - 1);
        sizes.clear();
        // A library member is named "library(member)": its table is the one
        // under its own heading in the library's.
        std::string member;
        std::string path = file;
        if (file.back() == ')' && file.find('(') != std::string::npos) {
          path = file.substr(0, file.find('('));
          // For "libx.a(y.o)" the bracket stands at 6 and the length is 11, so the path is
          // "libx.a" and the member is the 3 characters "y.o".
          member = file.substr(file.find('(') + 1, file.size() - file.find('(') - 2);
        }
        program_result h = run_program({"objdump", "-h", path});
        std::istringstream table(h.out);
        // For a plain object the whole table counts. For a library member nothing counts until the
        // heading that begins with the member's name and a colon, and the next member's heading
        // switches it off again.
        bool ours = member.empty();
        for (std::string row; std::getline(table, row);) {
          if (!member.empty() && row.find(":     file format ") != std::string::npos)
            ours = row.compare(0, member.size() + 1, member + ":") == 0;
          if (!ours) continue;
          std::istringstream words(row);
          std::string index, name, size;
          // A section's row starts with its index, then name and hexadecimal size: "0 .text
          // 00000020" adds 32 bytes. The row of attributes below it starts with a word and is left
          // out by the digit test.
          if (words >> index >> name >> size && std::isdigit(static_cast<unsigned char>(index[0])))
            sizes[name] = std::stoull(size, nullptr, 16);
        }
      } else if (line.find("<SECTION>") != std::string::npos) {
        std::string name = line.substr(line.find('>') + 1, line.rfind('<') - line.find('>') - 1);
        // Indexing the map with an unknown name would quietly add a size of zero, so the name must
        // be found first.
        ASSERT_TRUE(sizes.count(name)) << file << " " << name;
        (name == ".rdata$zzz" ? ident_bytes : bytes) += sizes[name];
        // Sections named .rdata$zzz are counted apart, because the summary line gives the
        // compiler's ident strings figures of their own.
        ++(name == ".rdata$zzz" ? ident_sections : sections);
      }
    }
    // A report with nothing in it would make the sums zero, and the comparison would then say
    // little.
    EXPECT_GT(bytes, 0u);
    std::ostringstream expected;
    expected << "sectrim: removed " << sections << " sections (" << bytes << " bytes) and " << ident_sections
             << " compiler ident sections (" << ident_bytes << " bytes); ";
    EXPECT_NE(r.err.find(expected.str()), std::string::npos) << r.err << "\nexpected: " << expected.str();
  }
}

// The build-system files and compiler drivers that mingw-wrap writes: CMake,
// Meson, plain make and a configure script build through the wrappers,
// whatever flags the user gives them.
struct build_systems : toolchain {
  // Set while the fixture is constructed, so root must have its value by then. The blank in the
  // name checks that the generated files quote paths.
  std::string project = root + "/a project";

  void write_project() {
    fs::create_directories(project);
    write_file(project + "/main.c", "#include <stdio.h>\nint used(int);\nint main(void) { printf(\"%d\\n\", used(20)); return 0; }\n");
    write_file(project + "/util.c", "int used(int x) { return x + 22; }\nint never_called(int x) { return x * 1234567; }\n");
    write_file(project + "/main.cpp",
               "#include <cstdio>\nextern \"C\" int used(int);\nint main() { std::printf(\"%d\\n\", used(20)); }\n");
    write_file(project + "/util.cpp", "extern \"C\" int used(int x) { return x + 22; }\n"
                                       "extern \"C\" int never_called(int x) { return x * 1234567; }\n");
    write_file(project + "/CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.16)\nproject(demo C CXX)\nadd_executable(demo main.c util.c)\n"
               "add_executable(demo_cpp main.cpp util.cpp)\n");
    write_file(project + "/meson.build", "project('demo', 'c')\nexecutable('demo', ['main.c', 'util.c'])\n");
    // What a user writes: the compiler and the flags from make's variables.
    write_file(project + "/Makefile", "CFLAGS = -O2 -Wall\ndemo.exe: main.o util.o\n\t$(CC) $(CFLAGS) -o $@ main.o util.o\n"
                                      "%.o: %.c\n\t$(CC) $(CFLAGS) -c -o $@ $<\n");
    // As a configure script made by autoconf finds the compiler: the
    // host's prefixed gcc, first on PATH.
    write_file(project + "/configure",
               "#!/bin/sh\nfor arg do case $arg in --host=*) host=${arg#--host=} ;; esac; done\n"
               "CC=${CC:-$host-gcc}\ncommand -v \"$CC\" >/dev/null || { echo \"no $CC\" >&2; exit 1; }\n"
               "echo \"checking for $host-gcc... $(command -v \"$CC\")\"\n"
               "sed \"s|^CFLAGS = .*|CC = $CC\\nCFLAGS = -g -O2|\" Makefile.in >Makefile\n");
    fs::permissions(project + "/configure", fs::perms::owner_all);
    fs::copy_file(project + "/Makefile", project + "/Makefile.in");
  }

  void expect_trimmed_and_running(const std::string& exe) {
    ASSERT_TRUE(fs::exists(exe)) << exe;
    std::set<std::string> names = symbols(exe);
    EXPECT_TRUE(names.count("used"));
    EXPECT_FALSE(names.count("never_called")) << exe << ": the wrappers were not used";
    if (have_tool("wine")) {
      program_result r = wine(exe);
      EXPECT_EQ(r.out, "42\r\n") << r.err;
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }

  std::string folder() { return fs::path(wrapper("x86_64-w64-mingw32")).parent_path().string(); }
};

// The user's own flag variables replace what a tool-chain file starts them
// from; the wrappers are in the compiler drivers, which they do not name.
TEST_P(build_systems, CMakeToolchainFile) {
  if (!have_tool("cmake")) GTEST_SKIP() << "cmake is not installed";
  write_project();
  const args_t flag_sets[] = {{}, {"-DCMAKE_C_FLAGS=-Wall", "-DCMAKE_CXX_FLAGS=-Wall"}};
  for (const args_t& flags : flag_sets) {
    std::string build = root + "/cmake build " + std::to_string(flags.size());
    args_t configure{"cmake", "-S", project, "-B", build, "-DCMAKE_TOOLCHAIN_FILE=" + folder() + "/toolchain.cmake"};
    configure.insert(configure.end(), flags.begin(), flags.end());
    program_result c = run_program(configure);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    program_result b = run_program({"cmake", "--build", build});
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    expect_trimmed_and_running(build + "/demo.exe");
    expect_trimmed_and_running(build + "/demo_cpp.exe");
  }
}

TEST_P(build_systems, MesonCrossFile) {
  if (!have_tool("meson") || !have_tool("ninja")) GTEST_SKIP() << "meson or ninja is not installed";
  write_project();
  std::string build = root + "/meson build";
  program_result c =
      run_program({"meson", "setup", "--cross-file", folder() + "/cross.ini", "-Dc_args=-Wall", build, project});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  program_result b = run_program({"ninja", "-C", build});
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  expect_trimmed_and_running(build + "/demo.exe");
}

// Builds that know nothing of the wrappers find the folder's drivers first
// on PATH; a user's -fno-function-sections, after the drivers' flags, wins.
TEST_P(build_systems, FolderFirstOnPath) {
  if (!have_tool("make")) GTEST_SKIP() << "make is not installed";
  write_project();
  program_options on_path{project, folder()};
  program_result m = run_program({"make", "CC=x86_64-w64-mingw32-gcc"}, on_path);
  ASSERT_EQ(m.status, 0) << m.out << m.err;
  expect_trimmed_and_running(project + "/demo.exe");

  for (const char* name : {"demo.exe", "main.o", "util.o"}) fs::remove(project + "/" + name);
  program_result c = run_program({"./configure", "--host=x86_64-w64-mingw32"}, on_path);
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_NE(c.out.find(folder() + "/x86_64-w64-mingw32-gcc"), std::string::npos) << c.out;
  m = run_program({"make"}, on_path);
  ASSERT_EQ(m.status, 0) << m.out << m.err;
  expect_trimmed_and_running(project + "/demo.exe");

  program_result own = run_program({"x86_64-w64-mingw32-gcc", "-fno-function-sections", "-S", "-o", "-", "util.c"},
                                   on_path);
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_NE(own.out.find("never_called:"), std::string::npos) << own.out;
  EXPECT_EQ(own.out.find(".text$never_called"), std::string::npos) << own.out;
}

// The folder says whether it trims; a folder refreshed while it is first on
// PATH still runs the real drivers.
TEST_P(build_systems, CheckAndRefresh) {
  std::string wrap = std::string(SOURCE_DIR) + "/tools/mingw-wrap";
  program_result check = run_program({wrap, "--check", folder()});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "mingw-wrap: " + folder() + " trims links: the check program's unused function went\n");
  program_result again = run_program({wrap, "x86_64-w64-mingw32", folder(), "--bin", build_dir(), "--linker",
                                      lld() ? "lld" : "bfd"},
                                     {"", folder()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(folder() + "/x86_64-w64-mingw32-gcc").find("exec \"" + folder()), std::string::npos);
  check = run_program({wrap, "--check", folder()});
  EXPECT_EQ(check.status, 0) << check.err;
  // A driver that no longer runs the wrappers keeps the unused function.
  std::string driver = folder() + "/x86_64-w64-mingw32-gcc";
  std::string text = read_file(driver);
  write_file(driver, text.substr(0, text.find("-wrapper")) + "\"$@\"\n");
  check = run_program({wrap, "--check", folder()});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, "mingw-wrap: " + folder() + " does not trim links: the check program kept its unused function\n");
}

// TEST_P only defines test bodies, and a fixture's tests run only once it is instantiated.
// build_systems needs its own line although it derives from toolchain, because parameters are
// attached to each fixture separately.
WITH_BOTH_LINKERS(build_systems);
WITH_BOTH_LINKERS(toolchain);

}  // namespace
