// References resolved as the linker resolves them, through the real tool
// chain: each program builds plainly and through the wrappers, both run the
// same under wine, and what nothing reaches is gone.
#include <map>

#include "tests/e2e/toolchain_fixture.h"

namespace {

using namespace toolchain_tests;

// One row of the table that check() builds and judges. Symbol names lack their first underscore,
// because symbols() takes it off: the constructor _ZN1VC1Eb is written ZN1VC1Eb.
struct resolution_program {
  const char* name;
  // The order counts: the first file's ending picks the driver for the whole program, so a program
  // with C++ in it must begin with a .cpp file.
  std::vector<std::pair<std::string, std::string>> sources;  // file name, text
  args_t flags;                                              // beyond -O2 -ffunction-sections -fdata-sections
  // The C runtime of Windows turns each "\n" into "\r\n", so the expected text has to spell out
  // both characters.
  std::string output;                                        // what it prints under wine
  // A name in `gone` must also exist in the plain executable, where nothing was trimmed.
  std::vector<std::string> kept, gone;                       // symbols of the trimmed executable
};

struct resolution : toolchain {
  // Builds one program both ways (x86_64, the compilers' default unwind
  // tables) and checks it.
  void check(const resolution_program& p) {
    // All programs go through the same lines below, so a failure is told apart only by this name.
    SCOPED_TRACE(p.name);
    args_t sources;
    for (const auto& [file, text] : p.sources) {
      write_file(root + "/src dir/" + file, text);
      // Only the bare name is passed on, so the build depends on running in the folder where the
      // file was just written.
      sources.push_back(file);
    }
    // The length test comes first because size() - 4 would wrap around for a shorter name and make
    // substr() throw. "v.cpp" has 5 characters, so substr(1) yields ".cpp".
    bool cpp = sources[0].size() > 4 && sources[0].substr(sources[0].size() - 4) == ".cpp";
    std::string plain = root + "/plain.exe", trimmed = root + "/trimmed.exe";
    // Both builds get the same arguments but for the output path, so a difference between the
    // executables comes from the wrappers.
    for (bool wrapped : {false, true}) {
      args_t args{"-O2", "-ffunction-sections", "-fdata-sections"};
      args.insert(args.end(), p.flags.begin(), p.flags.end());
      args.insert(args.end(), sources.begin(), sources.end());
      args.insert(args.end(), {"-o", wrapped ? trimmed : plain});
      program_result r = build("x86_64-w64-mingw32", cpp ? "g++" : "gcc", args, wrapped);
      // A failed build leaves check() only; the caller's loop still goes on to the next program.
      ASSERT_EQ(r.status, 0) << r.err;
      // Holds for both builds: a compiler warning or a message from the wrappers fails the program
      // even when the link succeeds.
      EXPECT_EQ(r.err, "");
    }
    std::set<std::string> names = symbols(trimmed), before = symbols(plain);
    // lld's symbol table names a weak definition otherwise: kept as in the
    // plain link.
    for (const std::string& name : p.kept) EXPECT_TRUE(names.count(name) || (lld() && !before.count(name))) << name;
    // Without the look at the plain executable, a misspelt name, or a function that the compiler
    // itself dropped, would pass as trimmed.
    for (const std::string& name : p.gone) {
      EXPECT_TRUE(before.count(name)) << name << " was never there";
      EXPECT_FALSE(names.count(name)) << name;
    }
    // Where wine is missing the symbol checks above still count. The plain run is held to the
    // fixed text first, so two programs broken alike do not pass as equal.
    if (have_tool("wine")) {
      program_result a = wine(plain), b = wine(trimmed);
      EXPECT_EQ(a.out, p.output);
      EXPECT_EQ(b.out, a.out);
      EXPECT_EQ(b.status, a.status);
    }
  }
};

TEST_P(resolution, AcrossObjectsAsTheLinkerResolves) {
  if (!have_tool("x86_64-w64-mingw32-g++")) GTEST_SKIP() << "x86_64-w64-mingw32-g++ is not installed";
  // The linker takes a weak definition only for the object that holds it.
  const char* const weak_main =
      "#include <stdio.h>\n__attribute__((weak)) int hook(int x) { return x + 10; }\n"
      "int unused_weak_user(int x) { return hook(x) * 2; }\n"
      "int main(void) { printf(\"%d\\n\", hook(1)); return 0; }\n";
  // Each result shows which definition was linked. hook(1) gives 1 + 20 = 21 when strong.c is
  // there and 1 + 10 = 11 when the weak one stands; the compiler may not inline a weak function,
  // so the choice is left to the linker. Likewise use_a(6) gives 7 with its own helper, but would
  // give 600 with the helper of b.c.
  const resolution_program programs[] = {
      {"a constructor defined as an alias in another symbol's section",
       {{"v.cpp", "struct V { V(bool x); bool b; };\nV::V(bool x) : b(x) {}\nint unused_in_v(int x) { return x * 7 + 3; }\n"},
        {"main.cpp", "#include <cstdio>\nstruct V { V(bool x); bool b; };\n"
                     "int main() { V v(true); std::printf(\"%d\\n\", v.b ? 5 : 6); return 0; }\n"}},
       {}, "5\r\n", {"ZN1VC1Eb"}, {"Z11unused_in_vi"}},
      {"a section named by the user, used from another object",
       {{"hot.c", "__attribute__((section(\".text$hot\"))) int fast(int x) { return x + 40; }\n"
                  "__attribute__((section(\".text$hot2\"))) int slow(int x) { return x * 3; }\n"},
        {"main.c", "#include <stdio.h>\nint fast(int);\nint main(void) { printf(\"%d\\n\", fast(2)); return 0; }\n"}},
       {}, "42\r\n", {"fast"}, {"slow"}},
      {"static functions of one name in two objects",
       {{"a.c", "__attribute__((noinline)) static int helper(int x) { return x + 1; }\nint use_a(int x) { return helper(x); }\n"},
        {"b.c", "__attribute__((noinline)) static int helper(int x) { return x * 100; }\n"
                "int use_b(int x) { return helper(x); }\n"},
        {"main.c", "#include <stdio.h>\nint use_a(int);\nint main(void) { printf(\"%d\\n\", use_a(6)); return 0; }\n"}},
       {}, "7\r\n", {"use_a"}, {"use_b"}},
      {"a weak definition that a strong one overrides",
       {{"weak.c", weak_main}, {"strong.c", "int hook(int x) { return x + 20; }\nint other_unused(int x) { return x; }\n"}},
       {}, "21\r\n", {"hook"}, {"unused_weak_user", "other_unused"}},
      {"a weak definition that nothing overrides",
       {{"weak.c", weak_main}, {"other.c", "int other_unused(int x) { return x; }\n"}},
       {}, "11\r\n", {"hook"}, {"unused_weak_user", "other_unused"}},
      {"objects of the big-object format",
       {{"big.c", "int used(int x) { return x + 1; }\nint unused_big(int x) { return x - 1; }\n"},
        {"main.c", "#include <stdio.h>\nint used(int);\nint main(void) { printf(\"%d\\n\", used(1)); return 0; }\n"}},
       {"-Wa,-mbig-obj"}, "2\r\n", {"used"}, {"unused_big"}},
  };
  for (const resolution_program& p : programs) {
    check(p);
    // Clears the sources of this program, so that none is left beside those of the next; the
    // folder itself goes too and has to be made again.
    fs::remove_all(root + "/src dir");
    fs::create_directories(root + "/src dir");
  }
}

// The totals follow from the lines: 1.50 + 2 x 12.50 = 26.50, and 25.00 once the only bread is
// sold. The second sale finds none and goes through the exception path.
const char* const SHOP_OUTPUT =
    "food: bread x1 at 1.50\r\nbook: grammar x2 at 12.50\r\ntotal 26.50\r\nsold food: bread\r\n"
    "sold caught: no bread left\r\nfood: bread x0 at 1.50\r\nbook: grammar x2 at 12.50\r\ntotal 25.00\r\n";

// A C++ program of several objects (classes, virtual functions, templates,
// exceptions, iostream), linked with -static, through the CMake tool-chain
// file and through -wrapper: it runs as the plain build does, and loses
// functions.
TEST_P(resolution, CppProgramThroughCMakeAndWrapper) {
  if (!have_tool("x86_64-w64-mingw32-g++")) GTEST_SKIP() << "x86_64-w64-mingw32-g++ is not installed";
  std::string source = std::string(SOURCE_DIR) + "/tests/fixtures/programs/shop";
  const args_t files{"main.cpp", "item.cpp", "inventory.cpp", "report.cpp"};
  args_t plain_args{"-O2", "-static"};
  for (const std::string& file : files) plain_args.push_back(source + "/" + file);
  plain_args.insert(plain_args.end(), {"-o", root + "/plain.exe"});
  program_result p = build("x86_64-w64-mingw32", "g++", plain_args, false);
  ASSERT_EQ(p.status, 0) << p.err;

  // The output path is still the last argument here, so it must be replaced before anything is
  // appended.
  args_t wrapped_args = plain_args;
  wrapped_args.back() = root + "/wrapped.exe";
  wrapped_args.insert(wrapped_args.begin(), {"-ffunction-sections", "-fdata-sections"});
  // Asks for the summary line that is searched for below; without this flag a wrapped link is
  // expected to print nothing, as check() demands.
  wrapped_args.push_back("-Wl,--dsum");
  program_result w = build("x86_64-w64-mingw32", "g++", wrapped_args, true);
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_NE(w.err.find("sectrim: removed "), std::string::npos) << w.err;
  // The search above would also match a summary that counts zero sections, so that case is ruled
  // out separately.
  EXPECT_EQ(w.err.find("sectrim: removed 0 sections"), std::string::npos) << w.err;
  // libstdc++'s members that the link pulls in lose what the program never
  // calls.
  for (const char* name : {"ZNSt10money_base20_S_construct_patternEccc", "ZNSt10bad_typeidD0Ev"}) {
    // Its presence in the plain executable proves that the link does pull the member in, so its
    // absence below is the work of trimming.
    EXPECT_TRUE(symbols(root + "/plain.exe").count(name)) << name;
    EXPECT_FALSE(symbols(root + "/wrapped.exe").count(name)) << name;
  }

  // Without cmake the test ends here, with the symbols of the first wrapped link checked but no
  // program run.
  if (!have_tool("cmake")) GTEST_SKIP() << "cmake is not installed";
  std::string folder = fs::path(wrapper("x86_64-w64-mingw32")).parent_path().string();
  std::string build_folder = root + "/cmake build";
  program_result c = run_program({"cmake", "-S", source, "-B", build_folder, "-DCMAKE_BUILD_TYPE=Release",
                                  "-DCMAKE_TOOLCHAIN_FILE=" + folder + "/toolchain.cmake",
                                  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--dsum"});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  program_result b = run_program({"cmake", "--build", build_folder});
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  // Build tools differ in where they pass on a linker's messages (Ninja prints them to standard
  // output), so both streams are searched.
  EXPECT_NE((b.out + b.err).find("sectrim: removed "), std::string::npos) << b.out << b.err;
  std::string cmake_exe = build_folder + "/shop.exe";
  std::set<std::string> names = symbols(cmake_exe);
  // (symbols() takes the first "_" off every name)
  EXPECT_FALSE(names.count("ZNK4Item10long_labelB5cxx11Ev"));
  EXPECT_FALSE(names.count("ZN9Inventory9clear_allEv"));
  EXPECT_FALSE(names.count("Z13unused_reportRK9Inventory"));
  // Inventory::take(const std::string&), which the program does call: a link that removes too much
  // fails here even without wine.
  EXPECT_TRUE(names.count("ZN9Inventory4takeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));

  if (have_tool("wine")) {
    program_result a = wine(root + "/plain.exe");
    EXPECT_EQ(a.out, SHOP_OUTPUT);
    for (const std::string& exe : {root + "/wrapped.exe", cmake_exe}) {
      program_result r = wine(exe);
      EXPECT_EQ(r.out, a.out) << exe;
      EXPECT_EQ(r.status, a.status) << exe;
    }
  }
}

// A CMake project with a static library of its own: the members that the
// program pulls in lose what it never calls; the program runs as the plain
// build does.
TEST_P(resolution, StaticLibraryOfACMakeProject) {
  if (!have_tool("cmake")) GTEST_SKIP() << "cmake is not installed";
  std::string project = root + "/a project";
  fs::create_directories(project);
  write_file(project + "/main.c",
             "#include <stdio.h>\nint lib_used(int);\nint main(void) { printf(\"%d\\n\", lib_used(20)); return 0; }\n");
  // Both functions share one archive member, so the call to lib_used brings lib_unused into the
  // link as well; only trimming can remove it. lib_used(20) gives 20 + 22 = 42.
  write_file(project + "/util.c",
             "int lib_used(int x) { return x + 22; }\nint lib_unused(int x) { return x * 1234567; }\n");
  // Nothing refers to this member, so the linker leaves it in the archive even in the plain build.
  write_file(project + "/other.c", "int lib_other(int x) { return x - 1; }\n");
  write_file(project + "/CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.16)\nproject(demo C)\nadd_library(util STATIC util.c other.c)\n"
             "add_executable(demo main.c)\ntarget_link_libraries(demo util)\n");
  std::string folder = fs::path(wrapper("x86_64-w64-mingw32")).parent_path().string();
  std::map<bool, std::string> exes;
  for (bool wrapped : {false, true}) {
    // CMake keeps the compiler it was first configured with in the build folder's cache, so the
    // two configurations cannot share one.
    std::string build_folder = root + (wrapped ? "/wrapped build" : "/plain build");
    args_t configure{"cmake", "-S", project, "-B", build_folder};
    // The plain build names its target system and compiler by hand, and asks for a section per
    // function; the wrapped one gets only the tool-chain file, which has to bring all that it
    // needs.
    if (wrapped)
      configure.push_back("-DCMAKE_TOOLCHAIN_FILE=" + folder + "/toolchain.cmake");
    else
      configure.insert(configure.end(), {"-DCMAKE_SYSTEM_NAME=Windows", "-DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc",
                                         "-DCMAKE_C_FLAGS=-ffunction-sections -fdata-sections"});
    program_result c = run_program(configure);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    program_result b = run_program({"cmake", "--build", build_folder});
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    exes[wrapped] = build_folder + "/demo.exe";
  }
  std::set<std::string> plain = symbols(exes[false]), trimmed = symbols(exes[true]);
  // Sections per function alone remove nothing, so the plain program still holds the unused
  // function.
  EXPECT_TRUE(plain.count("lib_unused"));
  EXPECT_FALSE(trimmed.count("lib_unused"));
  EXPECT_TRUE(trimmed.count("lib_used"));
  EXPECT_FALSE(plain.count("lib_other"));  // its member was never pulled in
  if (have_tool("wine")) {
    program_result a = wine(exes[false]), b = wine(exes[true]);
    EXPECT_EQ(a.out, "42\r\n");
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.status, a.status);
  }
}

// TEST_P only defines the tests; they run once they are instantiated with parameters. check() asks
// lld() because its rule for weak names depends on the linker in use.
WITH_BOTH_LINKERS(resolution);

}  // namespace
