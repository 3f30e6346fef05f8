// The resolution of LTO symbols against the linker itself: a link of LTO
// objects, an LTO library (gcc-ar), plain objects and plain library members
// is made by the compiler with -save-temps, which keeps the resolution file
// the linker's plugin wrote; sectrim's walk of the same link must come to
// the same file, line for line.
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "sectrim/driver/command_line.h"
#include "tests/e2e/toolchain_fixture.h"
#include "sectrim/model/lto_resolution.h"
#include "tests/support/objects.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using args_t = std::vector<std::string>;

struct source {
  const char* file;
  const char* text;
  bool lto;
  const char* library;  // the library it goes into, or null: an object of the link
};

struct lto_program {
  const char* name;
  std::vector<source> sources;
  args_t flags;  // of the link
};

const lto_program PROGRAMS[] = {
    {"C: objects and libraries, LTO and plain",
     {{"main.c",
       "#include <stdio.h>\n"
       "extern int lib_twice(int), lib_plain(int), from_plain(int), shared_value;\n"
       "int common_counter;\n"
       "__attribute__((weak)) int overridden(void) { return 1; }\n"
       "int only_lto(int x) { return x + 1; }\n"
       "int called_from_plain(int x) { return x * 5; }\n"
       "int asked_by_u(int x) { return x * 7; }\n"
       "int main(void) { printf(\"%d\\n\", only_lto(lib_twice(2)) + lib_plain(3) + from_plain(4) + overridden() +"
       " shared_value + common_counter); return 0; }\n",
       true, nullptr},
      {"plain.c",
       "extern int called_from_plain(int);\n"
       "int overridden(void) { return 7; }\n"
       "int from_plain(int x) { return called_from_plain(x); }\n",
       false, nullptr},
      {"twice.c",
       "extern int helper_in_lib(int);\n"
       "int shared_value = 3;\n"
       "int lib_twice(int x) { return helper_in_lib(x) * 2; }\n"
       "int never_pulled_use(int x) { return x; }\n",
       true, "liblto.a"},
      {"helper.c", "int helper_in_lib(int x) { return x + 10; }\n", true, "liblto.a"},
      {"plainlib.c", "int lib_plain(int x) { return x - 1; }\n", false, "libplain.a"}},
     {"-Wl,-u,asked_by_u"}},
    {"C++: an inline function in two LTO objects",
     {{"a.cpp",
       "#include <cstdio>\n"
       "inline int twice(int x) { static int calls; ++calls; return 2 * x + calls; }\n"
       "int other(int);\n"
       "int main() { std::printf(\"%d\\n\", twice(1) + other(2)); }\n",
       true, nullptr},
      {"b.cpp",
       "inline int twice(int x) { static int calls; ++calls; return 2 * x + calls; }\n"
       "int other(int x) { return twice(x); }\n",
       true, nullptr}},
     {}},
    {"a DLL of LTO code",
     {{"dll.c",
       "__declspec(dllexport) int exported(int x) { return x + 1; }\n"
       "int visible(int x) { return x * 2; }\n"
       "static int hidden(int x) { return x - 1; }\n"
       "int uses(int x) { return hidden(x) + visible(x); }\n",
       true, nullptr}},
     {"-shared"}},
};

// The resolution file's lines, the files' own lines in order under each.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What the linker's options say of the link, as the resolution needs it.
lto_link_facts facts_of(const sectrim_command_line& cmd) {
  lto_link_facts facts;
  facts.dll = cmd.dll;
  facts.outside = cmd.link.undefined;
  facts.outside.insert(facts.outside.end(), cmd.link.required.begin(), cmd.link.required.end());
  if (!cmd.link.entry.empty()) facts.outside.push_back(cmd.link.entry);
  return facts;
}

class lto_resolution_test : public testing::TestWithParam<const char*> {
 protected:
  void check(const std::string& target, const lto_program& program);
};

TEST_P(lto_resolution_test, AsTheLinkersPluginWritesIt) {
  std::string target = GetParam();
  if (!have_target(target, "g++")) GTEST_SKIP() << target << " g++ missing";
  for (const lto_program& p : PROGRAMS) {
    SCOPED_TRACE(p.name);
    check(target, p);
  }
}

void lto_resolution_test::check(const std::string& target, const lto_program& program) {
  std::string triplet = target + "-w64-mingw32";
  temp_dir dir;
  std::string error;
  args_t objects;
  std::map<std::string, args_t> libraries;
  for (const source& s : program.sources) {
    std::string file = s.file;
    std::string object = file.substr(0, file.rfind('.')) + ".o";
    ASSERT_TRUE(compile(target, s.file, s.text, dir / object, error, s.lto ? args_t{"-flto"} : args_t{})) << error;
    (s.library ? libraries[s.library] : objects).push_back(object);
  }
  for (const auto& [library, members] : libraries) {
    args_t ar{triplet + "-gcc-ar", "rcs", library};
    ar.insert(ar.end(), members.begin(), members.end());
    program_result r = run_program(ar, {dir.path(), "", {}, ""});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The compiler driver's command for the linker, as a wrapper sees it.
  std::string wrapper = dir / "record";
  write_file(wrapper, "#!/bin/sh\nif [ \"${1##*/}\" = collect2 ]; then prog=$1; shift; printf '%s\\n' \"$@\" > '" +
                          dir / "ld-args" + "'; exec \"$prog\" \"$@\"; fi\nexec \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  args_t link{triplet + "-g++", "-flto", "-O2", "-save-temps", "-o", "prog.exe"};
  link.insert(link.end(), objects.begin(), objects.end());
  for (const auto& [library, members] : libraries) link.push_back("-l" + library.substr(3, library.size() - 5));
  link.push_back("-L.");
  link.insert(link.end(), program.flags.begin(), program.flags.end());
  program_result plain = run_program(link, {dir.path(), "", {}, ""});
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::string theirs = read_file(dir / "prog.res");
  ASSERT_FALSE(theirs.empty());

  link.insert(link.end(), {"-wrapper", wrapper});
  run_program(link, {dir.path(), "", {}, ""});
  args_t ld_args = lines_of(read_file(dir / "ld-args"));
  ASSERT_FALSE(ld_args.empty());
  ld_args.insert(ld_args.begin(), "--collect2");
  std::unique_ptr<sectrim_command_line> cmd = read_command_line("ld", ld_args);
  // Relative paths are the linker's, from the link's folder.
  struct in_folder {
    explicit in_folder(const std::string& path) : before(std::filesystem::current_path()) { std::filesystem::current_path(path); }
    ~in_folder() { std::filesystem::current_path(before); }
    std::filesystem::path before;
  } here(dir.path());
  analysis run(cmd->object_list, cmd->removal_list);
  run.read_lto = true;
  std::string why;
  ASSERT_TRUE(read_objects(run, why)) << why;
  auto folders = [&] {
    return linker_search_folders(run_program({triplet + "-ld", "--verbose"}).out, cmd->link.sysroot);
  };
  ASSERT_TRUE(open_libraries(cmd->link, run.objects[0]->coff.machine(), folders, run.libraries, why)) << why;
  ASSERT_TRUE(pull_members(cmd->link, cmd->link.stdcall_fixup, run, why)) << why;
  std::vector<lto_file_resolution> files;
  ASSERT_TRUE(resolve_lto_symbols(cmd->link, run, facts_of(*cmd), files, why)) << why;
  EXPECT_EQ(lines_of(resolution_text(files)), lines_of(theirs)) << "ours:\n" << resolution_text(files) << "theirs:\n" << theirs;
}

INSTANTIATE_TEST_SUITE_P(lto, lto_resolution_test, testing::Values("i686", "x86_64"),
                         [](const testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

// LTO programs through the wrappers, with either linker behind sectrim:
// sectrim runs the LTO step itself, then trims; the program does what the
// plain LTO link's does (GNU ld with the plugin: lld alone cannot read the
// compiler's LTO objects), and what only something outside the LTO code
// reaches stays.
using toolchain_tests::toolchain;
struct lto_link : toolchain {
  // Builds `sources` (in "src dir") with `flags` both ways, the plain way
  // by GNU ld; returns the trimmed program's path.
  // `own`: sectrim's options, for the trimmed link alone.
  std::string build_both(const std::string& triplet, const args_t& flags, const args_t& sources,
                         const std::string& name, program_result& trimmed_link, const args_t& own = {}) {
    std::string plain = root + "/plain-" + name, trimmed = root + "/trimmed-" + name;
    program_result p = compile(triplet, "gcc", flags, sources, plain, false, true);
    EXPECT_EQ(p.status, 0) << p.err;
    args_t with_own = flags;
    with_own.insert(with_own.end(), own.begin(), own.end());
    trimmed_link = compile(triplet, "gcc", with_own, sources, trimmed, true);
    EXPECT_EQ(trimmed_link.status, 0) << trimmed_link.err;
    if (triplet == "x86_64-w64-mingw32" && have_tool("wine") && name.find(".exe") != std::string::npos) {
      program_result a = wine(plain), b = wine(trimmed);
      EXPECT_EQ(b.out, a.out);
      EXPECT_EQ(b.status, a.status);
    }
    return trimmed;
  }
};

const char* const REACHED_FROM_OUTSIDE_C =
    "#include <stdio.h>\n"
    "__declspec(dllexport) int exported(int x) { return x + 1; }\n"
    "int saved(int x) { return x * 3; }\n"
    "int unused_lto(int x) { return x * 11; }\n"
    "static int started;\n"
    "__attribute__((constructor)) static void at_start(void) { started = 42; }\n"
    "int main(void) { printf(\"%d\\n\", started); return 0; }\n";

TEST_P(lto_link, WhatOnlyTheOutsideReachesStays) {
  write_file(root + "/src dir/outside.c", REACHED_FROM_OUTSIDE_C);
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    for (const args_t& lto : {args_t{"-flto"}, args_t{"-flto=auto", "-ffat-lto-objects"}}) {
      SCOPED_TRACE(triplet + " " + lto[0]);
      args_t flags{"-O2", "-ffunction-sections", "-fdata-sections"};
      flags.insert(flags.end(), lto.begin(), lto.end());
      program_result link;
      std::string trimmed = build_both(triplet, flags, {"outside.c"}, "outside.exe", link, {"-Wl,--save,saved"});
      EXPECT_EQ(link.err, "");  // no fallback line
      std::set<std::string> names = toolchain_tests::symbols(trimmed);  // without i686's "_"
      bool decorated = triplet[0] == 'i';
      EXPECT_EQ(names.count("saved"), 1u);
      // (The 32-bit LTO output keeps what it drops as absolute symbols.)
      if (!decorated) {
        EXPECT_EQ(names.count("unused_lto"), 0u);
      }
      EXPECT_LE(std::filesystem::file_size(trimmed), std::filesystem::file_size(root + "/plain-outside.exe"));
      EXPECT_EQ(toolchain_tests::pe_table(triplet, trimmed, true), args_t{"exported"});
    }
  }
}

// Through a wrapper folder's driver, the LTO step's own compiles go
// through the folder too: the LTO output is assembled through secsplit,
// and its string literal has a section of its own. From a folder whose
// name has blanks (lto-wrapper's make cannot run a program there) the link
// works all the same.
TEST_P(lto_link, TheLtoOutputIsSplit) {
  write_file(root + "/src dir/outside.c", REACHED_FROM_OUTSIDE_C);
  std::string triplet = "x86_64-w64-mingw32", folder = dir / "wrap";
  program_result w = run_program({std::string(SOURCE_DIR) + "/tools/mingw-wrap", "--bin", toolchain_tests::build_dir(),
                                  "--linker", lld() ? "lld" : "bfd", triplet, folder});
  ASSERT_EQ(w.status, 0) << w.err;
  for (const std::string& driver : {folder + "/" + triplet + "-gcc", std::string("blanks")}) {
    SCOPED_TRACE(driver);
    bool blanks = driver == "blanks";
    args_t argv = blanks ? args_t{triplet + "-gcc", "-wrapper", wrapper(triplet)} : args_t{driver};
    argv.insert(argv.end(), {"-flto", "-O2", "outside.c", "-o", root + "/split.exe"});
    program_result r = run_program(argv, {root + "/src dir", "", {}, ""});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::set<std::string> names = toolchain_tests::symbols(root + "/split.exe");
    bool split = std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind(".rdata$$", 0) == 0; });
    // (GNU ld keeps a symbol for each section secsplit made; lld does not.)
    if (!blanks && !lld()) {
      EXPECT_TRUE(split);
    }
  }
}

// A DLL of LTO code exports what the plain LTO link's exports.
TEST_P(lto_link, ADllExportsAsThePlainLink) {
  write_file(root + "/src dir/dll.c",
             "__declspec(dllexport) int exported(int x) { return x + 1; }\n"
             "__declspec(dllexport) int also(int x) { return x * 2; }\n"
             "int internal(int x) { return x - 1; }\n");
  for (std::string triplet : {"i686-w64-mingw32", "x86_64-w64-mingw32"}) {
    SCOPED_TRACE(triplet);
    args_t flags{"-O2", "-ffunction-sections", "-fdata-sections", "-flto", "-shared"};
    program_result link;
    std::string trimmed = build_both(triplet, flags, {"dll.c"}, "lto.dll", link);
    EXPECT_EQ(link.err, "");
    EXPECT_EQ(toolchain_tests::pe_table(triplet, trimmed, true), toolchain_tests::pe_table(triplet, root + "/plain-lto.dll", true));
  }
}

// LTO members of a static library (gcc-ar) go into the LTO step with the
// objects; a library of nothing but LTO code under a plain program is not
// followed yet: the link goes as the user gave it, plugin and all, with one
// line.
TEST_P(lto_link, LtoMembersOfALibrary) {
  write_file(root + "/src dir/uses.c",
             "#include <stdio.h>\nint in_lib(int);\nint main(void) { printf(\"%d\\n\", in_lib(4)); return 0; }\n");
  write_file(root + "/src dir/lib.c", "int helper(int x) { return x + 1; }\nint in_lib(int x) { return helper(x) * 9; }\n");
  write_file(root + "/src dir/spare.c", "int spare_in_lib(int x) { return x * 13; }\n");
  std::string triplet = "x86_64-w64-mingw32";
  for (const char* file : {"lib", "spare"}) {
    program_result c = run_program({triplet + "-gcc", "-flto", "-O2", "-ffunction-sections", "-c", std::string(file) + ".c"},
                                   {root + "/src dir", "", {}, ""});
    ASSERT_EQ(c.status, 0) << c.err;
  }
  program_result ar = run_program({triplet + "-gcc-ar", "rcs", "liblto.a", "lib.o", "spare.o"}, {root + "/src dir", "", {}, ""});
  ASSERT_EQ(ar.status, 0) << ar.err;
  for (bool lto_program : {true, false}) {
    SCOPED_TRACE(lto_program ? "an LTO program" : "a plain program");
    program_result c = run_program({triplet + "-gcc", lto_program ? "-flto" : "-fno-lto", "-O2", "-c", "uses.c"},
                                   {root + "/src dir", "", {}, ""});
    ASSERT_EQ(c.status, 0) << c.err;
    args_t args{"-O2", "-flto", "uses.o", "-L.", "-llto"};
    args_t plain = args, trimmed = args;
    plain.insert(plain.end(), {"-o", root + "/plain.exe"});
    trimmed.insert(trimmed.end(), {"-o", root + "/trimmed.exe"});
    program_result p = build(triplet, "gcc", plain, false);
    if (lld()) {
      // lld cannot link the compiler's LTO objects alone; through sectrim
      // it links the LTO program, and the other as it would alone.
      program_result t = build(triplet, "gcc", trimmed, true);
      EXPECT_EQ(t.status == 0, lto_program) << t.err;
      continue;
    }
    ASSERT_EQ(p.status, 0) << p.err;
    program_result t = build(triplet, "gcc", trimmed, true);
    ASSERT_EQ(t.status, 0) << t.err;
    if (lto_program) {
      EXPECT_EQ(t.err, "");
      EXPECT_EQ(toolchain_tests::symbols(root + "/trimmed.exe").count("spare_in_lib"), 0u);
      // What the linker says of the library names the user's, not the
      // step's copy of it without its LTO members.
      args_t traced = trimmed;
      traced.push_back("-Wl,-t");
      program_result said = build(triplet, "gcc", traced, true);
      EXPECT_NE((said.out + said.err).find("liblto.a"), std::string::npos) << said.out << said.err;
      EXPECT_EQ((said.out + said.err).find("/l1/liblto.a"), std::string::npos) << said.out << said.err;
    } else {
      EXPECT_NE(t.err.find("LTO code in library members alone is not followed yet; linking the objects untouched"),
                std::string::npos) << t.err;
    }
    if (have_tool("wine")) {
      EXPECT_EQ(wine(root + "/trimmed.exe").out, wine(root + "/plain.exe").out);
    }
  }
}

// A C++ LTO library member whose inline functions libstdc++ defines too
// (-static): the libstdc++ copies prevail, and the library's copy without
// its LTO members pulls none of them in for those names.
TEST_P(lto_link, CppLtoLibraryUnderLibstdcxx) {
  write_file(root + "/src dir/text.cpp",
             "#include <string>\n#include <sstream>\n"
             "std::string text_of(int x) { std::ostringstream s; s << \"value \" << x; return s.str(); }\n"
             "std::string spare_text(int x) { return std::to_string(x * 3); }\n");
  // main's own stream pulls libstdc++'s instantiation in, which defines
  // what the library member defines too.
  write_file(root + "/src dir/main.cpp",
             "#include <cstdio>\n#include <sstream>\n#include <string>\nstd::string text_of(int);\n"
             "int main() { std::ostringstream s; s << text_of(7); std::printf(\"%s\\n\", s.str().c_str()); }\n");
  std::string triplet = "x86_64-w64-mingw32";
  for (const char* file : {"text", "main"}) {
    program_result c = run_program({triplet + "-g++", "-flto", "-O2", "-ffunction-sections", "-fdata-sections", "-c",
                                    std::string(file) + ".cpp"},
                                   {root + "/src dir", "", {}, ""});
    ASSERT_EQ(c.status, 0) << c.err;
  }
  program_result ar = run_program({triplet + "-gcc-ar", "rcs", "libtext.a", "text.o"}, {root + "/src dir", "", {}, ""});
  ASSERT_EQ(ar.status, 0) << ar.err;
  args_t args{"-O2", "-flto", "main.o", "-L.", "-ltext", "-static"};
  args_t plain = args, trimmed = args;
  plain.insert(plain.end(), {"-o", root + "/plain.exe"});
  trimmed.insert(trimmed.end(), {"-o", root + "/trimmed.exe"});
  // lld alone cannot link the compiler's LTO objects: the reference is GNU ld's.
  program_result p = run_program([&] {
    args_t argv{triplet + "-g++"};
    argv.insert(argv.end(), plain.begin(), plain.end());
    return argv;
  }(), {root + "/src dir", "", {}, ""});
  ASSERT_EQ(p.status, 0) << p.err;
  program_result t = build(triplet, "g++", trimmed, true);
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err.find("sectrim:"), std::string::npos) << t.err;
  EXPECT_LT(std::filesystem::file_size(root + "/trimmed.exe"), std::filesystem::file_size(root + "/plain.exe"));
  if (have_tool("wine")) {
    EXPECT_EQ(wine(root + "/trimmed.exe").out, "value 7\r\n");
    EXPECT_EQ(wine(root + "/plain.exe").out, "value 7\r\n");
  }
}

WITH_BOTH_LINKERS(lto_link);

}  // namespace

