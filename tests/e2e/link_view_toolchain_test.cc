// The linker sees through the wrappers what it would have seen without them:
// the same members in the same order (its own map tells), the same exports
// and imports, the same program run under wine (x86_64) or built the same
// way (i686). Each case is a link that once came out as another program,
// failed, or was left untouched for no reason.
#include <array>
#include <map>
#include <regex>

#include "tests/e2e/toolchain_fixture.h"
#include "tests/support/objects.h"

namespace {

using namespace toolchain_tests;

// prepare runs ar inside the source folder, so the path and the member names are relative to that
// folder. The order of the members is the order ar is given them in.
struct archive_spec {
  std::string path;  // in the source folder
  args_t members;    // objects of the sources, in order
  // Adds ar's T modifier: the library then only refers to its objects by path instead of holding
  // copies, so they must stay where they were compiled until both links are done.
  bool thin = false;
};

// One row of the table in AsTheLinkerSeesIt. prepare uses the sources, associations and archives,
// link_both the link line and the output, check the rest. Rows are filled in by position, so a new
// field belongs at the end with a default, as associations has; anywhere else it would shift the
// values of the existing rows.
struct view_case {
  // More than a label: check searches it for "--wrap:", "-L d1 -L d2" and "--exclude-libs" to
  // leave a row out under lld, so rewording one of those names changes what runs.
  const char* name;
  std::string target;  // "x86_64" or "i686"
  // A file that ends in neither letter, such as u.def, is written to the folder but not compiled,
  // and the link line can then name it.
  std::vector<std::pair<std::string, std::string>> sources;  // file (.c or .s), text
  std::vector<archive_spec> archives;
  args_t link;         // what the compiler driver gets after the flags
  // The suffix matters: an .exe built for x86_64 is also run when wine is there, and its output
  // and exit status are compared.
  std::string output;  // "prog.exe" or "x.dll"
  // Names are spelled as symbols() gives them, without their first underscore. A name that the
  // plain output lacks fails the case too, so a misspelt one can't pass unnoticed.
  args_t gone;         // symbols of the plain output that the trimmed one lacks
  args_t kept;         // symbols that both have
  // Associative COMDATs made of sections of the objects: object, section,
  // the section it goes with, another name for its definition symbol.
  std::vector<std::array<std::string, 4>> associations = {};
};

// Carries one case from sources to verdict: check empties the source folder, prepare fills it,
// link_both links it twice, and check compares the two outputs.
struct link_view : toolchain {
  // The folder's name holds a space, so an absolute path into it has to travel as one argument and
  // never be split at blanks.
  std::string src() const { return root + "/src dir"; }

  // Compiles, then marks sections associative, then archives. That order is needed because ar
  // copies objects into an ordinary library, where a later change to the .o file would not show.
  // The first failure is recorded and returns false, which ends this case but not the test.
  bool prepare(const view_case& c) {
    std::string triplet = c.target + "-w64-mingw32";
    for (const auto& [file, text] : c.sources) {
      fs::create_directories(fs::path(src() + "/" + file).parent_path());
      write_file(src() + "/" + file, text);
      // Only the last character is looked at, so a source's name must not be empty.
      if (file.back() != 'c' && file.back() != 's') continue;
      // "d1/foo.c" becomes "d1/foo.o", beside its source. Two sources that differ only in their
      // extension would overwrite each other's object.
      std::string object = file.substr(0, file.rfind('.')) + ".o";
      fs::create_directories(fs::path(src() + "/" + object).parent_path());
      // With a section for each function and each data item, one unused function can go while its
      // neighbours in the same object stay. The compiler runs in the source folder so that the
      // relative names used here also fit the archive lists and link lines.
      program_result r = run_program({triplet + "-gcc", "-O2", "-ffunction-sections", "-fdata-sections", "-fno-ident", "-c",
                                      file, "-o", object},
                                     {src(), "", {}, ""});
      EXPECT_EQ(r.status, 0) << file << ": " << r.err;
      if (r.status != 0) return false;
    }
    for (const auto& [object, section, parent, rename] : c.associations) {
      std::string error;
      EXPECT_TRUE(make_associative(src() + "/" + object, section, parent, rename, error)) << error;
      if (!error.empty()) return false;
    }
    for (const archive_spec& a : c.archives) {
      fs::create_directories(fs::path(src() + "/" + a.path).parent_path());
      // The s has ar write the symbol index, through which a linker finds the member that defines
      // a name.
      args_t argv{triplet + "-ar", a.thin ? "rcsT" : "rcs", a.path};
      argv.insert(argv.end(), a.members.begin(), a.members.end());
      program_result r = run_program(argv, {src(), "", {}, ""});
      EXPECT_EQ(r.status, 0) << r.err;
      if (r.status != 0) return false;
    }
    return true;
  }

  // Links the case plainly and through the wrappers; the outputs' paths,
  // empty when a link failed, and the members each loaded.
  std::map<bool, args_t> members;
  // Both links get the same arguments apart from the output and report paths. The first failure
  // returns two empty strings, and `members` may then still hold lists from an earlier case, so
  // read it only after a pair that isn't empty.
  std::pair<std::string, std::string> link_both(const view_case& c) {
    std::string triplet = c.target + "-w64-mingw32";
    std::map<bool, std::string> outputs;
    for (bool wrapped : {false, true}) {
      std::string tag = wrapped ? "trimmed" : "plain";
      fs::create_directories(root + "/" + tag);
      // The two outputs differ in folder and not in file name: a DLL's export table records the
      // DLL's own name, so different file names would be a difference that trimming did not make.
      std::string output = root + "/" + tag + "/" + c.output;
      // The report's options have to be on the command line before the build; loaded_members reads
      // the result afterwards. c.link is copied afresh each time round, so the plain link's
      // options don't leak into the wrapped one.
      args_t args = c.link, report = member_report(tag);
      args.insert(args.end(), {"-o", output});
      args.insert(args.end(), report.begin(), report.end());
      program_result r = build(triplet, "gcc", args, wrapped);
      EXPECT_EQ(r.status, 0) << tag << ": " << r.err;
      if (r.status != 0) return {};
      // Nothing is left untouched for want of following it.
      if (wrapped) {
        // A link can end with status 0 and still print such a message, so the status alone would
        // not show it.
        EXPECT_EQ(r.err.find("sectrim:"), std::string::npos) << r.err;
      }
      outputs[wrapped] = output;
      members[wrapped] = loaded_members(tag, r, src());
    }
    return {outputs[false], outputs[true]};
  }

  // Each early return leaves only this function, so the caller's loop goes on with the next case.
  void check(const view_case& c) {
    SCOPED_TRACE(c.name);
    // lld has no lib<name>.lib, no --exclude-libs, and its --wrap is not
    // modelled (the walk's property test sees that through).
    for (const char* gnu_only : {"--wrap:", "-L d1 -L d2", "--exclude-libs"})
      if (lld() && std::string(c.name).find(gnu_only) != std::string::npos) return;
    std::string triplet = c.target + "-w64-mingw32";
    if (!have_tool(triplet + "-gcc")) GTEST_SKIP() << triplet << " is not installed";
    // Cases reuse names such as main.c, dll.c and libu.a. Without the wipe a link could pick up an
    // earlier case's files, and ar's r would add to an old library and keep its former members.
    fs::remove_all(src());
    fs::create_directories(src());
    if (!prepare(c)) return;
    auto [plain, trimmed] = link_both(c);
    if (plain.empty()) return;
    // The linker's own account: the plain link's members, less those that
    // lost everything, in the same order.
    args_t plain_members = members[false], trimmed_members = members[true];
    // If the plain link loads a, b, c and the trimmed one a, c, this becomes a, c and matches. If
    // the trimmed one loads c, a, this is still a, c and the comparison fails. A member that only
    // the trimmed link loads never gets in here, so it fails as well.
    args_t expected;
    for (const std::string& m : plain_members)
      if (std::find(trimmed_members.begin(), trimmed_members.end(), m) != trimmed_members.end()) expected.push_back(m);
    EXPECT_EQ(trimmed_members, expected);
    EXPECT_EQ(pe_table(triplet, trimmed, true), pe_table(triplet, plain, true)) << "exports";
    EXPECT_EQ(pe_table(triplet, trimmed, false), pe_table(triplet, plain, false)) << "imports";
    std::set<std::string> before = symbols(plain), after = symbols(trimmed);
    for (const std::string& name : c.gone) {
      EXPECT_TRUE(before.count(name)) << name << " was never there";
      EXPECT_FALSE(after.count(name)) << name;
    }
    for (const std::string& name : c.kept) EXPECT_TRUE(after.count(name) && before.count(name)) << name;
    // The length test comes first because size() - 4 would wrap round for a shorter name and make
    // substr throw.
    bool program = c.output.size() > 4 && c.output.substr(c.output.size() - 4) == ".exe";
    if (c.target == "x86_64" && program && have_tool("wine")) {
      program_result a = wine(plain), b = wine(trimmed);
      // Two silent programs would compare equal and prove nothing, so an x86_64 case that builds
      // an .exe has to print something.
      EXPECT_NE(a.out, "");
      EXPECT_EQ(b.out, a.out);
      EXPECT_EQ(b.status, a.status);
    }
  }
};

// A member whose constructor prints its name; `spare` adds a function that
// nothing calls, so that the member loses something.
std::string ctor_member(const std::string& n, bool spare) {
  // For "r1" this defines init_r1, f_r1 and, if asked, spare_r1. A call to f_r1 is what draws the
  // member out of its library; its constructor then prints "r1" before main starts, so the
  // program's output shows the order of the members. Each f_ function returns 1, which lets main
  // add up four of them, subtract 4 and exit with 0.
  return "#include <stdio.h>\n__attribute__((constructor)) static void init_" + n + "(void) { puts(\"" + n +
         "\"); }\nint f_" + n + "(void) { return 1; }\n" + (spare ? "int spare_" + n + "(int x) { return x * 3; }\n" : "");
}

// A member that only the command line asks for, which calls into the
// objects.
const std::vector<std::pair<std::string, std::string>> ASKED_FOR = {
    {"u.c", "int helper(int);\nint ufunc(int x) { return helper(x); }\n"},
    {"main.c", "#include <stdio.h>\nint helper(int x) { printf(\"helper %d\\n\", x); return 0; }\n"
               "int main(void) { puts(\"main\"); return 0; }\n"}};

// Put in front of a DLL's source. Users wrap it in std::string first, since a pointer and a
// literal can't be joined with +.
const char* const DLL_MAIN =
    "#include <windows.h>\nBOOL WINAPI DllMain(HINSTANCE h, DWORD r, LPVOID p) { (void)h; (void)r; (void)p; "
    "return TRUE; }\n";

// The rows are independent and share only the fixture. To follow one, take the --start-group row:
// main.o asks for x_func, which libA.a lacks; x.o supplies it and asks for a_func, so the group is
// searched again and a.o comes in, which in turn calls helper back in main.o. The program prints
// 20 * 2 + 1 = 41, and a_spare, which nothing calls, is expected to go.
TEST_P(link_view, AsTheLinkerSeesIt) {
  const view_case cases[] = {
      {"constructors of members that lose something and of members that lose nothing run in the same order",
       "x86_64",
       {{"r1.c", ctor_member("r1", true)}, {"r2.c", ctor_member("r2", false)}, {"r3.c", ctor_member("r3", true)},
        {"r4.c", ctor_member("r4", false)},
        {"main.c", "int f_r1(void), f_r2(void), f_r3(void), f_r4(void);\n"
                   "int main(void) { return f_r1() + f_r2() + f_r3() + f_r4() - 4; }\n"}},
       {{"libr.a", {"r1.o", "r2.o", "r3.o", "r4.o"}}},
       {"main.o", "-L.", "-lr"},
       "prog.exe",
       {"spare_r1", "spare_r3"},
       {"f_r2"}},
      {"--wrap: the member that defines __wrap_foo comes, the one that defines foo does not",
       "x86_64",
       {{"real.c", "#include <stdio.h>\n__attribute__((constructor)) static void real_init(void) { puts(\"real init\"); }\n"
                   "int foo(int x) { return x; }\n"},
        {"wrap.c", "#include <stdio.h>\nint __wrap_foo(int x) { printf(\"wrapped %d\\n\", x); return 0; }\n"
                   "int wrap_spare(int x) { return x * 5; }\n"},
        {"main.c", "int foo(int);\nint main(void) { return foo(7); }\n"}},
       {{"libw.a", {"real.o", "wrap.o"}}},
       {"main.o", "-L.", "-lw", "-Wl,--wrap=foo"},
       "prog.exe",
       {"wrap_spare"},
       {"_wrap_foo"}},  // (symbols() takes the first "_" off)
      {"-L d1 -L d2 -lfoo: d1's libfoo.lib, found before d2's libfoo.a",
       "x86_64",
       {{"d1/foo.c", "#include <stdio.h>\nint foo(void) { puts(\"d1\"); return 0; }\nint d1_spare(int x) { return x; }\n"},
        {"d2/foo.c", "#include <stdio.h>\nint foo(void) { puts(\"d2\"); return 0; }\nint d2_spare(int x) { return x; }\n"},
        {"main.c", "int foo(void);\nint main(void) { return foo(); }\n"}},
       {{"d1/libfoo.lib", {"d1/foo.o"}}, {"d2/libfoo.a", {"d2/foo.o"}}},
       {"main.o", "-Ld1", "-Ld2", "-lfoo"},
       "prog.exe",
       {"d1_spare"},
       {"foo"}},
      {"a DLL that exports every global: not one more",
       "x86_64",
       {{"dll.c", std::string(DLL_MAIN) + "int util(int);\nint api(int x) { return util(x) + 1; }\n"},
        {"util.c", "int util(int x) { return x * 2; }\nint util_more(int x) { return x - 2; }\n"}},
       {{"libutil.a", {"util.o"}}},
       {"-shared", "dll.o", "-L.", "-lutil"},
       "x.dll",
       {},
       {"api", "util", "util_more"}},
      {"a DLL with --export-all-symbols",
       "x86_64",
       {{"dll.c", std::string(DLL_MAIN) + "__declspec(dllexport) int api(int x) { return x + 1; }\n"
                                         "int other(int x) { return x + 2; }\n"}},
       {},
       {"-shared", "dll.o", "-Wl,--export-all-symbols"},
       "x.dll",
       {},
       {"api", "other"}},
      {"a DLL with --exclude-libs: what the excluded library gives is not exported",
       "x86_64",
       {{"dll.c", std::string(DLL_MAIN) + "int util(int);\nint api(int x) { return util(x) + 1; }\n"},
        {"util.c", "int util(int x) { return x * 2; }\nint util_more(int x) { return x - 2; }\n"}},
       {{"libutil.a", {"util.o"}}},
       {"-shared", "dll.o", "-L.", "-lutil", "-Wl,--exclude-libs=libutil.a"},
       "x.dll",
       {"util_more"},
       {"api", "util"}},
      {"a member that exports a symbol comes though its only caller goes",
       "x86_64",
       {{"dll.c", std::string(DLL_MAIN) + "int helper_x(int);\n__declspec(dllexport) int api(int x) { return x + 1; }\n"
                                         "int dead(int x) { return helper_x(x); }\n"},
        // It loses nothing: it would stay in its library, where nothing asks for it.
        {"x.c", "__attribute__((noinline)) int helper_x(int x) { return x * 9; }\n"
                "__declspec(dllexport) int exported_x(int x) { return helper_x(x); }\n"}},
       {{"libx.a", {"x.o"}}},
       {"-shared", "dll.o", "-L.", "-lx"},
       "x.dll",
       {"dead"},
       {"exported_x"}},
      {"-u: the member it asks for calls into the objects",
       "x86_64",
       ASKED_FOR,
       {{"libu.a", {"u.o"}}},
       {"main.o", "-Wl,-u,ufunc", "-L.", "-lu"},
       "prog.exe",
       {},
       {"ufunc", "helper"}},
      {"--require-defined: the same",
       "x86_64",
       ASKED_FOR,
       {{"libu.a", {"u.o"}}},
       {"main.o", "-Wl,--require-defined=ufunc", "-L.", "-lu"},
       "prog.exe",
       {},
       {"ufunc", "helper"}},
      {"a DLL of a static library and a module-definition file",
       "x86_64",
       {{"u.c", "int helper(int);\nint ufunc(int x) { return helper(x); }\nint u_spare(int x) { return x; }\n"},
        {"dll.c", std::string(DLL_MAIN) + "int helper(int x) { return x * 4; }\n"},
        {"u.def", "EXPORTS\n  ufunc\n"}},
       {{"libu.a", {"u.o"}}},
       {"-shared", "dll.o", "u.def", "-L.", "-lu"},
       "x.dll",
       {"u_spare"},
       {"ufunc", "helper"}},
      {"--start-group libA.a x.o --end-group: searched again after x.o",
       "x86_64",
       {{"a.c", "int helper(int);\nint a_func(int x) { return helper(x) + 1; }\nint a_spare(int x) { return x; }\n"},
        {"x.c", "int a_func(int);\nint x_func(int x) { return a_func(x); }\n"},
        {"main.c", "#include <stdio.h>\nint x_func(int);\nint helper(int x) { return x * 2; }\n"
                   "int main(void) { printf(\"%d\\n\", x_func(20)); return 0; }\n"}},
       {{"libA.a", {"a.o"}}},
       {"main.o", "-Wl,--start-group", "libA.a", "x.o", "-Wl,--end-group"},
       "prog.exe",
       {"a_spare"},
       {"a_func", "helper"}},
      {"a thin library, as Meson makes them",
       "x86_64",
       {{"lib/t.c", "int t_used(int x) { return x + 1; }\nint t_spare(int x) { return x * 7; }\n"},
        {"main.c", "#include <stdio.h>\nint t_used(int);\nint main(void) { printf(\"%d\\n\", t_used(41)); return 0; }\n"}},
       {{"libt.a", {"lib/t.o"}, true}},
       {"main.o", "libt.a"},
       "prog.exe",
       {"t_spare"},
       {"t_used"}},
      {"i686: a call through _foo@4 to a function defined as _foo",
       "i686",
       {{"foo.s", "\t.section .text$foo,\"x\"\n\t.globl _foo\n_foo:\n\tmovl 4(%esp), %eax\n\tret $4\n"
                  "\t.section .text$foo_spare,\"x\"\n\t.globl _foo_spare\n_foo_spare:\n\tret\n"},
        {"main.c", "int __stdcall foo(int);\nint main(void) { return foo(0); }\n"}},
       {},
       {"main.o", "foo.o", "-Wl,--enable-stdcall-fixup"},
       "prog.exe",
       {"foo_spare"},
       {"foo"}},
      {"a section that goes with one that goes with an unused item, its definition symbol named otherwise",
       "x86_64",
       {{"meta.s", "\t.section .text$c,\"x\"\n\t.globl cfunc\ncfunc:\n\tret\n"
                   "\t.section .xmeta,\"dr\"\n\t.globl meta_one\nmeta_one:\n\t.quad cfunc\n"
                   "\t.section .xmeta2,\"dr\"\n\t.globl meta_two\nmeta_two:\n\t.quad meta_one\n"},
        {"main.c", "#include <stdio.h>\nint main(void) { puts(\"no meta\"); return 0; }\n"}},
       {},
       {"main.o", "meta.o"},
       "prog.exe",
       {"cfunc", "meta_one", "meta_two"},
       {"main"},
       {{"meta.o", ".xmeta", ".text$c", "renamed"}, {"meta.o", ".xmeta2", ".xmeta", ""}}},
  };
  for (const view_case& c : cases) check(c);
}

// A TEST_P runs only once it is instantiated. check asks lld() which linker it is running under.
WITH_BOTH_LINKERS(link_view);

}  // namespace
