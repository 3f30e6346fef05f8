// sectrim run as a program, under several names, against fake tools on PATH.
#include <gtest/gtest.h>

#include <fstream>

#include <chrono>

#include <sys/stat.h>

#include "sectrim/format/archive.h"
#include "tests/e2e/sectrim_fixture.h"

namespace {

// Objects of the tests: main alone, or main and a function that nothing
// reaches.
const std::string MAIN = item(".text$main", "_main");
const std::string MAIN_SPARE = MAIN + item(".text$spare", "_spare");

TEST_F(sectrim_e2e, WithNothingForTheLinkerOnlyTheUsageIsWritten) {
  for (const args_t& args : {args_t{}, args_t{"--help"}, args_t{"--ddis", "--save", "x"}}) {
    program_result r = run("ld.exe", args);
    EXPECT_EQ(r.status, 0);
    expect_usage(r.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(sectrim_e2e, EchoWithoutObjectsFollowsTheUsage) {
  program_result r = run("ld.exe", {"--dcmd", "--dmap"});
  std::string echo = "\nCOMMAND LINE:\n" + bin + "/ld --dcmd --dmap \n";
  ASSERT_GT(r.out.size(), echo.size());
  expect_usage(r.out.substr(0, r.out.size() - echo.size()));
  EXPECT_EQ(r.out.substr(r.out.size() - echo.size()), echo);
  EXPECT_TRUE(calls().empty());
}

// Configure scripts ask the linker for its version; a link of libraries
// alone has no object to trim. The linker runs all the same, and its status
// is the exit status.
TEST_F(sectrim_e2e, WithoutObjectsTheLinkerRunsPlainly) {
  const std::pair<args_t, args_t> cases[] = {
      {{"--version"}, {"--version"}},
      {{"-v"}, {"-v"}},
      {{"-r", "-o", "out", "--whole-archive", "lib.a"}, {"-r", "-o", "out", "--whole-archive", "lib.a"}},
      {{"-L.", "lib.a", "--ddis"}, {"-L.", "lib.a"}},
  };
  for (const auto& [args, linked] : cases) {
    fs::remove_all(log);
    fs::create_directories(log);
    program_result r = run("ld.exe", args, {{"FAKE_EXIT_ld", "4"}, {"FAKE_SAY_ld", "GNU ld\n"}});
    EXPECT_EQ(r.status, 4);
    // Asked for its version, sectrim says its own first, on standard error:
    // scripts read the linker's from the first line of standard output.
    bool version = args[0] == "--version" || args[0] == "-v";
    EXPECT_EQ(r.err, version ? "sectrim version " PROJECT_VERSION_TEXT ", under the MIT licence\n" : "");
    EXPECT_EQ(r.out, "GNU ld\n");
    ASSERT_EQ(call_names(), args_t{"ld-real"});
    EXPECT_EQ(calls()[0].args, linked);
  }
  // The usage only when asked for, before the link; the echo after it.
  program_result r = run("ld.exe", {"--help", "--dcmd", "-v"}, {{"FAKE_SAY_ld", "GNU ld\n"}});
  std::string echo = "GNU ld\n\nCOMMAND LINE:\n" + bin + "/ld --help --dcmd -v \n";
  ASSERT_GT(r.out.size(), echo.size());
  expect_usage(r.out.substr(0, r.out.size() - echo.size()));
  EXPECT_EQ(r.out.substr(r.out.size() - echo.size()), echo);
  expect_only({});
}

// Standing in for collect2, sectrim says what collect2 says of a link that
// failed; as the linker, it says nothing of its own.
TEST_F(sectrim_e2e, FailedLinkTellsAsCollect2) {
  objects({"a.o"}, MAIN_SPARE);
  const std::tuple<args_t, const char*, std::string> cases[] = {
      {{"--collect2", "-o", "p.exe", "a.o"}, "4", "collect2: error: ld returned 4 exit status\n"},
      {{"--collect2", "-o", "p.exe", "a.o"}, "0", ""},
      {{"-o", "p.exe", "a.o"}, "4", ""},
      {{"--collect2", "--save"}, "0", "collect2: error: ld returned 1 exit status\n"},
  };
  for (const auto& [args, status, told] : cases) {
    program_result r = run("ld.exe", args, {{"FAKE_EXIT_ld", status}});
    std::string tail = r.err.size() >= told.size() ? r.err.substr(r.err.size() - told.size()) : r.err;
    EXPECT_EQ(tail, told) << r.err;
    if (told.empty()) {
      EXPECT_EQ(r.err.find("collect2:"), std::string::npos) << r.err;
    }
  }
}

// What the kept copies take, and emptying them: only sectrim's entries count
// and go; nothing is linked.
TEST_F(sectrim_e2e, CacheCommands) {
  std::string cache = dir / "cache";
  std::map<std::string, std::string> env{{"SECTRIM_CACHE_DIR", cache}};
  program_result r = run("ld.exe", {"--cache"}, env);
  EXPECT_EQ(r.out, "sectrim: library copies are kept in " + cache + ": 0 copies, 0.0 MiB (at most 512.0 MiB are kept)\n");
  EXPECT_EQ(r.status, 0);
  const std::string key = "0123456789abcdef0123456789abcdef", other = "fedcba9876543210fedcba9876543210";
  const std::string mib(1 << 20, 'x');
  for (const std::string& name : {key + ".a", other + ".a"}) write_file(cache + "/" + name, mib);
  for (const std::string& name : {key + ".sum", other + ".sum"}) write_file(cache + "/" + name, "sum");
  for (const std::string& name : {std::string("notes.txt"), key + "x.a", std::string("libgtest.a")}) write_file(cache + "/" + name, mib);

  r = run("ld.exe", {"--cache"}, env);
  EXPECT_EQ(r.out, "sectrim: library copies are kept in " + cache + ": 2 copies, 2.0 MiB (at most 512.0 MiB are kept)\n");
  r = run("ld.exe", {"--cache-clear"}, env);
  EXPECT_EQ(r.out, "sectrim: removed 2 copies (2.0 MiB) from " + cache + "\n");
  EXPECT_EQ(r.status, 0);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(cache)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes.txt", key + "x.a", "libgtest.a", "sectrim-cache"}));

  r = run("ld.exe", {"--cache"}, {{"SECTRIM_CACHE_DIR", ""}});
  EXPECT_EQ(r.out, "sectrim: no library copies are kept (SECTRIM_CACHE_DIR is empty)\n");
  EXPECT_TRUE(calls().empty());
}

TEST_F(sectrim_e2e, ToolNamesComeFromTheProgramsOwnName) {
  objects({"a.o"}, MAIN_SPARE);
  const std::pair<const char*, std::string> cases[] = {
      {"ld.exe", "ld-real"},
      {"sectrim", "ld"},
      {"X86_64-PC-MINGW32-LD.EXE", "x86_64-pc-mingw32-ld-real"},
      {"x86_64-pc-mingw32-sectrim", "x86_64-pc-mingw32-ld"},
  };
  for (const auto& [name, tool] : cases) {
    fs::remove_all(log);
    fs::create_directories(log);
    EXPECT_EQ(run(name, {"a.o"}).status, 0);
    EXPECT_EQ(call_names(), args_t{tool}) << name;
  }
  fs::remove_all(log);
  fs::create_directories(log);
  run("sectrim", {"--x64", "a.o"});
  EXPECT_EQ(call_names(), args_t{"x86_64-pc-mingw32-ld"});
}

TEST_F(sectrim_e2e, LinkerGetsEveryOtherArgumentExactly) {
  objects({"a.o", "B.OBJ", ".obj"}, MAIN);
  args_t args{"-m",      "i386pe", "--save", "keep", "-o",      "prog.exe", "a.o",       "--rems", ".eh_frame",
              "B.OBJ",   ".obj",   ".o",     "-x.o", "lib.a",   "--save=x", "--SAVE",   "-save", "--dnrm",
              "a b;c$d", "*",      ">out",   "'q\"", "--help2", "--dmap",  "--why=y", "--linker=ld-real"};
  program_result r = run("ld.exe", args);
  EXPECT_EQ(r.status, 0);
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "ld-real");
  EXPECT_EQ(all[0].args, (args_t{"-m", "i386pe", "-o", "prog.exe", "a.o", "B.OBJ", ".obj", ".o", "-x.o", "lib.a",
                                 "--SAVE", "-save", "a b;c$d", "*", ">out", "'q\"", "--help2"}));
  expect_objects_unchanged({"a.o", "B.OBJ", ".obj"});
  expect_only({"a.o", "B.OBJ", ".obj"});
}

// --save NAME and --save=NAME keep what NAME names; a name that names
// nothing is said at once; a missing value (the option last, or another
// option where the name should be: no name begins with "-") is our own
// error, before anything is linked.
TEST_F(sectrim_e2e, SaveNamesAreCheckedBeforeTheProgramRuns) {
  objects({"a.o"}, MAIN_SPARE);
  struct save_case {
    args_t args;
    int status;
    std::string err;
    bool linked, spare_kept;
  };
  const std::string missing = "; nothing was linked (see sectrim --help)\n";
  const save_case cases[] = {
      {{"--save", "spare", "a.o"}, 0, "", true, true},
      {{"--save=spare", "a.o"}, 0, "", true, true},
      {{"--save", ".text$spare", "a.o"}, 0, "", true, true},
      {{"--save", "_spare", "a.o"}, 0, "", true, true},
      {{"--save", "sapre", "a.o"}, 0, "sectrim: --save sapre: nothing in the link is named so\n", true, false},
      {{"--save=", "a.o"}, 0, "sectrim: --save : nothing in the link is named so\n", true, false},
      {{"a.o", "--save"}, 1, "sectrim: --save needs a value after it" + missing, false, false},
      {{"--save", "--dsum", "a.o"}, 1, "sectrim: --save needs a value after it" + missing, false, false},
      {{"--save", "-lmingw32", "a.o"}, 1, "sectrim: --save needs a value after it" + missing, false, false},
      {{"--rems", "-o", "p.exe", "a.o"}, 1, "sectrim: --rems needs a value after it" + missing, false, false},
      {{"a.o", "--why"}, 1, "sectrim: --why needs a value after it" + missing, false, false},
      {{"--linker", "--save", "x", "a.o"}, 1, "sectrim: --linker needs a value after it" + missing, false, false},
  };
  for (const save_case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    fs::remove_all(log);
    fs::create_directories(log);
    program_result r = run("ld.exe", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    std::vector<tool_call> all = calls();
    ASSERT_EQ(all.size(), c.linked ? 1u : 0u);
    if (c.linked) {
      // All kept: the object itself.
      EXPECT_EQ(all[0].args, args_t{c.spare_kept ? "a.o" : "a.exe.-trim/a.o"});
      EXPECT_EQ(sections_of(all[0].files[1]), c.spare_kept ? sections_of(made["a.o"]) : sections_without("a.o", {".text$spare"}));
    }
    expect_only({"a.o"});
  }
}

TEST_F(sectrim_e2e, LinkerOptionNamesTheLinkerExactly) {
  objects({"a.o"}, MAIN);
  fs::create_symlink(FAKE_TOOL_PATH, bin + "/my ld");
  run("ld.exe", {"--linker", "other", "--x64", "--linker", bin + "/my ld", "a.o"});
  EXPECT_EQ(call_names(), (args_t{"my ld"}));
}

TEST_F(sectrim_e2e, ExitStatusIsTheLinkers) {
  objects({"a.o"}, MAIN_SPARE);
  EXPECT_EQ(run("ld.exe", {"a.o"}, {{"FAKE_EXIT_ld", "3"}}).status, 3);
  program_result r = run("ld.exe", {"--linker", "no-such-linker", "a.o"});
  EXPECT_EQ(r.status, 127);
  EXPECT_NE(r.err.find("sectrim: could not start no-such-linker: "), std::string::npos) << r.err;
}

TEST_F(sectrim_e2e, OutputNameFollowsTheLastDashO) {
  objects({"a.o"}, MAIN_SPARE);
  fs::create_directories(work + "/out");
  run("ld.exe", {"-o", "first.exe", "a.o", "-o", "out/second.exe", "-o"});
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].args, (args_t{"-o", "first.exe", "out/second.exe.-trim/a.o", "-o", "out/second.exe", "-o"}));
  EXPECT_EQ(sections_of(all[0].files[3]), sections_without("a.o", {".text$spare"}));
}

TEST_F(sectrim_e2e, OutputThatLooksLikeAnObjectIsNoInput) {
  objects({"a.o"}, MAIN_SPARE);
  run("ld.exe", {"-o", "out.o", "a.o"});
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].args, (args_t{"-o", "out.o", "out.o.-trim/a.o"}));
}

TEST_F(sectrim_e2e, OutputForms) {
  objects({"a.o"}, MAIN_SPARE);
  const std::pair<args_t, std::string> cases[] = {
      {{"-oout/p.exe", "a.o"}, "out/p.exe"},
      {{"--output=out/p.exe", "a.o"}, "out/p.exe"},
      {{"--output", "out/p.exe", "a.o"}, "out/p.exe"},
      {{"-output", "out/p.exe", "a.o"}, "out/p.exe"},
      {{"-o", "first.exe", "a.o", "--output=out/p.exe"}, "out/p.exe"},  // the last one wins
      {{"--oformat", "pe-i386", "a.o", "-out-implib", "lib.a", "--output-def", "x.def"}, "a.exe"},
      {{"-oformat=pe-i386", "a.o"}, "a.exe"},
  };
  fs::create_directories(work + "/out");
  for (const auto& [args, output] : cases) {
    fs::remove_all(log);
    fs::create_directories(log);
    run("ld.exe", args);
    std::vector<tool_call> all = calls();
    ASSERT_EQ(all.size(), 1u) << args[0];
    args_t linked = args;
    std::replace(linked.begin(), linked.end(), std::string("a.o"), output + ".-trim/a.o");
    EXPECT_EQ(all[0].args, linked);
  }
  expect_only({"a.o"});
}

TEST_F(sectrim_e2e, DecisionsPerObject) {
  args_t inputs{"a.o", "b.o", "c.o", "e.o"};
  objects({
      // stripped: main is used, spare is not
      {"a.o", item(".text$main", "_main", {"_helper", "_puts"}) + item(".text$spare", "_spare")},
      // dropped: nothing reached, nothing else in it
      {"b.o", item(".text$unused", "_unused") + item(".rdata$zzz", "", {}, "dr")},
      // untouched: everything reached
      {"c.o", item(".text$helper", "_helper")},
      // stripped, not dropped: nothing reached but plain .data holds data
      {"e.o", "\t.data\n\t.long 4\n" + item(".text$lonely", "_lonely")},
  });
  // libfoo lies in a folder that only the linker's own search list names.
  objects({{"sys/foo.o", item(".text$foo", "_foo")}});
  ASSERT_EQ(run_program({"i686-w64-mingw32-ar", "rcs", work + "/sys/libfoo.a", work + "/sys/foo.o"}).status, 0);
  program_result r = run("ld.exe", {"-o", "p.exe", "a.o", "b.o", "c.o", "e.o", "-lfoo"},
                         {{"FAKE_SAY_ld", "SEARCH_DIR(\"" + work + "/sys\");\n"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 2u);
  // No -L folder holds libfoo: the linker is asked for its own.
  EXPECT_EQ(all[0].name, "ld-real");
  EXPECT_EQ(all[0].args, args_t{"--verbose"});
  EXPECT_EQ(all[1].name, "ld-real");
  EXPECT_EQ(all[1].args, (args_t{"-o", "p.exe", "p.exe.-trim/a.o", "c.o", "p.exe.-trim/e.o", "-lfoo"}));
  // The copies existed when the linker ran, without what goes, and are gone
  // now.
  EXPECT_EQ(sections_of(all[1].files[3]), sections_without("a.o", {".text$spare"}));
  EXPECT_EQ(sections_of(all[1].files[5]), sections_without("e.o", {".text$lonely"}));
  expect_objects_unchanged(inputs);
  inputs.insert(inputs.end(), {"sys/foo.o", "sys/libfoo.a"});
  expect_only(inputs);
}

// A copy asks the linker for no symbol that only the removed sections used:
// it would pull members out of libraries for nothing.
TEST_F(sectrim_e2e, CopiesDropTheUndefinedSymbolsOfRemovedSections) {
  objects({{"a.o", item(".text$main", "_main", {"_puts"}) + item(".text$spare", "_spare", {"_printf", "_puts"})}});
  run("ld.exe", {"a.o"});
  ASSERT_EQ(call_names(), (args_t{"ld-real"}));
  EXPECT_EQ(undefined_of(made["a.o"]), (args_t{"_puts", "_printf"}));
  EXPECT_EQ(undefined_of(calls()[0].files[1]), args_t{"_puts"});
}

TEST_F(sectrim_e2e, RemovalsGoFromEveryObjectThatHasThem) {
  objects({
      // everything else used: stripped for the removals alone
      {"a.o", MAIN + item(".eh_frame", "", {"_main"}, "dr") + item(".comment", "", {}, "dr")},
      // nothing else in it: dropped
      {"b.o", item(".eh_frame", "", {}, "dr")},
      // data in .text, nothing named: untouched
      {"c.o", "\t.text\n\t.long 1\n"},
      // an item named by its key
      {"d.o", "\t.text\n\t.long 1\n" + item(".text$helper", "_helper")},
  });
  program_result r = run("ld.exe", {"a.o", "b.o", "c.o", "d.o", "--rems", ".eh_frame", "--rems", ".comment",
                                    "--rems", "helper"});
  EXPECT_EQ(r.err, "");
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].args, (args_t{"a.exe.-trim/a.o", "c.o", "a.exe.-trim/d.o"}));
  EXPECT_EQ(sections_of(all[0].files[1]), sections_without("a.o", {".eh_frame", ".comment"}));
  EXPECT_EQ(sections_of(all[0].files[3]), sections_without("d.o", {".text$helper"}));
}

TEST_F(sectrim_e2e, SameBaseNamesGetTheirOwnCopies) {
  objects({"x/main.o", "y/main.o", "z/MAIN.O", "2-main.o"}, MAIN_SPARE);
  run("ld.exe", {"x/main.o", "y/main.o", "z/MAIN.O", "2-main.o"});
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].args, (args_t{"a.exe.-trim/main.o", "a.exe.-trim/2/main.o", "a.exe.-trim/3/MAIN.O", "a.exe.-trim/2-main.o"}));
  for (size_t i = 1; i <= 4; ++i) EXPECT_EQ(sections_of(all[0].files[i]), sections_without("x/main.o", {".text$spare"}));
}

// An input is an object or a library by its first bytes, as the linker
// tells them, whatever its name says: an object named like a library, or
// like nothing, is trimmed as an object.
TEST_F(sectrim_e2e, InputsAreWhatTheirBytesSay) {
  objects({"lib.o.a", "plain.lib", "noext"}, MAIN_SPARE);
  program_result r = run("ld.exe", {"lib.o.a", "plain.lib", "noext"});
  EXPECT_EQ(r.err, "");
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].args, (args_t{"a.exe.-trim/lib.o.a", "a.exe.-trim/plain.lib", "a.exe.-trim/noext"}));
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(sections_of(all[0].files[i]), sections_without("lib.o.a", {".text$spare"}));
}

// Section names with the characters that patterns give a meaning: each
// goes alone, by its own name.
TEST_F(sectrim_e2e, OddSectionNamesGoExactly) {
  objects({{"a.o", MAIN + item(".text$a*", "_a") + item(".text$b?[x]\\\\", "_b") + "\t.data\n\t.long _keep\n" +
                       item(".text$a", "_keep")}});
  run("ld.exe", {"a.o"});
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(sections_of(calls()[0].files[1]), sections_without("a.o", {".text$a*", ".text$b?[x]\\"}));
}

// --why goes to standard output after the link, one block per name in the
// order given, in both forms; a name that matches nothing is said so and
// the link goes on; the linker never sees the option.
TEST_F(sectrim_e2e, WhyTellsAfterTheLink) {
  objects({{"a.o", MAIN + "\t.long _parse\n" + item(".text$spare", "_spare")},
           {"b.o", item(".text$parse", "_parse")}});
  program_result r = run("ld.exe", {"a.o", "--why", "parse", "b.o", "--why=spare", "--why", "nonesuch"},
                         {{"FAKE_SAY_ld", "LINKED\n"}});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(call_names(), (args_t{"ld-real"}));
  EXPECT_EQ(calls()[0].args, (args_t{"a.exe.-trim/a.o", "b.o"}));
  EXPECT_EQ(r.out, "LINKED\n"
                   "why parse: .text$parse (b.o)\n  root _main: called by the runtime's start-up code\n  .text$main (a.o)\n  .text$parse (b.o)\n"
                   "why spare: .text$spare (a.o)\n  removed: nothing reaches it\n"
                   "why nonesuch: nothing in the link is named so\n");
  // After an untouched link nothing is known.
  r = run("ld.exe", {"a.o", "b.o", "--why", "parse", "--allow-multiple-definition"});
  EXPECT_NE(r.out.find("why parse: not known: the objects were linked untouched\n"), std::string::npos) << r.out;
}

TEST_F(sectrim_e2e, DnrmKeepsEveryObjectButStillReports) {
  objects({"a.o"}, MAIN_SPARE);
  program_result r = run("ld.exe", {"--dnrm", "--ddis", "a.o"});
  EXPECT_EQ(call_names(), (args_t{"ld-real"}));
  EXPECT_EQ(calls()[0].args, (args_t{"a.o"}));
  EXPECT_EQ(r.out, "\n<UNUSED>\n\t<FILE name=\"a.o\">\n\t\t<SECTION>.text$spare</SECTION>\n\t</FILE>\n</UNUSED>\n");
  expect_only({"a.o"});
}

TEST_F(sectrim_e2e, ReportsComeAfterTheLinkAndTheEchoInFixedOrder) {
  objects({"a.o"}, MAIN_SPARE);
  program_result r = run("ld.exe", {"--ddis", "--dcmd", "--duse", "a.o", "--dmap"}, {{"FAKE_SAY_ld", "LINKED\n"}});
  EXPECT_EQ(r.out, "LINKED\n"
                   "\nCOMMAND LINE:\n" + bin + "/ld --ddis --dcmd --duse a.o --dmap \n"
                   "\n<MAP>\n\t<FILE name=\"a.o\">\n"
                   "\t\t<SECTION name=\".text$main\" color=1>\n\t\t</SECTION>\n"
                   "\t\t<SECTION name=\".text$spare\" color=0>\n\t\t</SECTION>\n"
                   "\t</FILE>\n\n</MAP>\n"
                   "\n<USED>\n\t<FILE name=\"a.o\">\n\t\t<SECTION>.text$main</SECTION>\n\t</FILE>\n</USED>\n"
                   "\n<UNUSED>\n\t<FILE name=\"a.o\">\n\t\t<SECTION>.text$spare</SECTION>\n\t</FILE>\n</UNUSED>\n");
}

// A static library of which a member that the link pulls in loses
// something goes to the linker as a trimmed copy of itself, in its place:
// the same name, the same members in the same order, that member without
// what it loses, the index without the names that went.
TEST_F(sectrim_e2e, LibrariesGoAsTrimmedCopiesOfThemselves) {
  if (!have_target("i686", "ar")) GTEST_SKIP() << "i686 ar missing";
  objects({{"main.o", item(".text$main", "_main", {"_used", "_bar"})},
           {"m1.o", item(".text$used", "_used") + item(".text$spare", "_spare")},
           {"m2.o", item(".text$other", "_other")},
           {"bar.o", item(".text$bar", "_bar") + item(".text$barspare", "_barspare")}});
  fs::create_directories(work + "/lib");
  for (const args_t& ar : {args_t{"rcs", "lib/libfoo.a", "m1.o", "m2.o"}, args_t{"rcs", "libbar.a", "bar.o"}}) {
    args_t argv{"i686-w64-mingw32-ar"};
    argv.insert(argv.end(), ar.begin(), ar.end());
    ASSERT_EQ(run_program(argv, {work, "", {}, ""}).status, 0);
  }
  std::string libfoo = read_file(work + "/lib/libfoo.a");
  program_result r = run("ld.exe", {"-o", "p.exe", "main.o", "-Llib", "-l", "foo", "libbar.a", "--dsum", "--ddis"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(call_names(), (args_t{"ld-real"}));
  tool_call link = calls()[0];
  EXPECT_EQ(link.args, (args_t{"-o", "p.exe", "main.o", "-Llib", "p.exe.-trim/libfoo.a", "p.exe.-trim/libbar.a"}));
  ar::archive copy;
  std::string error;
  ASSERT_TRUE(copy.parse(link.files[5], error)) << error;
  ASSERT_EQ(copy.members().size(), 2u);
  EXPECT_EQ(copy.members()[0].name, "m1.o");
  EXPECT_EQ(copy.members()[1].name, "m2.o");
  // What nothing reaches goes, its (empty) plain sections too, as the
  // linker's own collection would drop them.
  EXPECT_EQ(sections_of(std::string(copy.member_bytes(0))),
            sections_without("m1.o", {".text", ".data", ".bss", ".text$spare"}));
  EXPECT_EQ(copy.member_bytes(1), made["m2.o"]);
  args_t index;
  for (const ar::index_entry& e : copy.index()) index.emplace_back(e.name);
  EXPECT_EQ(index, (args_t{"_used", "_other"}));
  EXPECT_NE(r.out.find("<FILE name=\"lib/libfoo.a(m1.o)\">\n\t\t<SECTION>.text</SECTION>\n\t\t<SECTION>.data</SECTION>\n"
                       "\t\t<SECTION>.bss</SECTION>\n\t\t<SECTION>.text$spare</SECTION>"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("2 objects stripped"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(work + "/lib/libfoo.a"), libfoo);
  expect_only({"main.o", "m1.o", "m2.o", "bar.o", "lib/libfoo.a", "libbar.a"});

  // A thin library's copy is thin too: it names the copies of its members
  // by paths that do not depend on where the linker runs.
  ASSERT_EQ(run_program({"i686-w64-mingw32-ar", "rcsT", "libthin.a", "m1.o", "m2.o"}, {work, "", {}, ""}).status, 0);
  fs::remove_all(log);
  fs::create_directories(log);
  run("ld.exe", {"-o", "p.exe", "main.o", "libthin.a"});
  ASSERT_EQ(call_names(), (args_t{"ld-real"}));
  EXPECT_EQ(calls()[0].args, (args_t{"-o", "p.exe", "main.o", "p.exe.-trim/libthin.a"}));
  ar::archive thin;
  ASSERT_TRUE(thin.parse(calls()[0].files[4], error)) << error;
  ASSERT_TRUE(thin.thin());
  ASSERT_EQ(thin.members().size(), 2u);
  EXPECT_EQ(thin.members()[0].name, work + "/p.exe.-trim/m1.o");
  EXPECT_EQ(thin.members()[1].name, work + "/m2.o");
  expect_only({"main.o", "m1.o", "m2.o", "bar.o", "lib/libfoo.a", "libbar.a", "libthin.a"});

  // --no-archives: the libraries as they are.
  fs::remove_all(log);
  fs::create_directories(log);
  run("ld.exe", {"-o", "p.exe", "main.o", "-Llib", "-lfoo", "libbar.a", "--no-archives"});
  ASSERT_EQ(call_names(), (args_t{"ld-real"}));
  EXPECT_EQ(calls()[0].args, (args_t{"-o", "p.exe", "main.o", "-Llib", "-lfoo", "libbar.a"}));
}

// A library's copy made again by a later link is the one kept from the
// earlier link, while the library is unchanged; a library changed since,
// a cache folder that others may write to, or none named, and the copy is
// written anew.
TEST_F(sectrim_e2e, LibraryCopiesAreKeptBetweenLinks) {
  if (!have_target("i686", "ar")) GTEST_SKIP() << "i686 ar missing";
  auto big = [](const char* fill) { return "\t.data\n\t.fill 300000, 1, " + std::string(fill) + "\n"; };
  objects({{"main.o", item(".text$main", "_main", {"_used"})},
           {"m1.o", item(".text$used", "_used") + item(".text$spare", "_spare")},
           {"m2.o", item(".text$other", "_other") + big("1")},
           {"m2b.o", item(".text$other", "_other") + big("2")}});
  // libfoo.a of m1.o and, as m2.o, the object `second`.
  auto library = [&](const char* second) {
    fs::remove(work + "/libfoo.a");
    fs::create_directories(work + "/x");
    fs::copy_file(work + "/m1.o", work + "/x/m1.o");
    fs::copy_file(work + "/" + second, work + "/x/m2.o");
    ASSERT_EQ(run_program({"i686-w64-mingw32-ar", "rcs", "libfoo.a", "x/m1.o", "x/m2.o"}, {work, "", {}, ""}).status, 0);
    fs::remove_all(work + "/x");
  };
  std::string cache = dir / "cache";
  std::string said;  // what the last link wrote on standard error
  auto link = [&](const std::string& cache_dir) {
    fs::remove_all(log);
    fs::create_directories(log);
    said = run("ld.exe", {"-o", "p.exe", "main.o", "libfoo.a"}, {{"SECTRIM_CACHE_DIR", cache_dir}}).err;
    EXPECT_EQ(call_names(), (args_t{"ld-real"}));
    return calls().empty() ? std::string() : calls()[0].files[4];
  };
  // The kept copies themselves; each has its digest beside it.
  auto kept = [&] {
    std::vector<fs::path> files;
    if (fs::exists(cache))
      for (const auto& entry : fs::directory_iterator(cache))
        if (entry.path().extension() == ".a") {
          files.push_back(entry.path());
          EXPECT_TRUE(fs::exists(fs::path(entry.path()).replace_extension(".sum"))) << entry.path();
        }
    return files;
  };
  library("m2.o");
  std::string plain = link("");
  ar::archive copy;
  std::string error;
  ASSERT_TRUE(copy.parse(plain, error)) << error;
  ASSERT_EQ(copy.members().size(), 2u);
  EXPECT_EQ(copy.member_bytes(1), made["m2.o"]);
  EXPECT_TRUE(kept().empty());

  // Kept whatever the umask: a copy that others may write is never taken.
  mode_t umask_before = ::umask(002);
  EXPECT_EQ(link(cache), plain);
  ::umask(umask_before);
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(fs::status(kept()[0]).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  fs::path entry = kept()[0];
  EXPECT_EQ(read_file(entry.string()), plain);
  // The second link takes the kept copy: it counts as used now.
  auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(entry, long_ago);
  EXPECT_EQ(link(cache), plain);
  EXPECT_GT(fs::last_write_time(entry), long_ago);
  EXPECT_EQ(kept().size(), 1u);
  expect_only({"main.o", "m1.o", "m2.o", "m2b.o", "libfoo.a"});

  // A kept copy that changed is never linked: one byte flipped (its size
  // and times kept), or cut to half, it is made again and kept anew. What
  // else the folder holds is left as it is.
  write_file(cache + "/notes.txt", "the user's own");
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut short" : "a byte flipped");
    std::string damaged = read_file(entry.string());
    if (cut)
      damaged.resize(damaged.size() / 2);
    else
      damaged[damaged.size() / 2] ^= 1;
    auto when = fs::last_write_time(entry);
    {
      std::ofstream out(entry, std::ios::binary | std::ios::in | std::ios::out);
      out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
    }
    if (cut) fs::resize_file(entry, damaged.size());
    fs::last_write_time(entry, when);
    EXPECT_EQ(link(cache), plain);
    EXPECT_EQ(said, "");
    ASSERT_EQ(kept().size(), 1u);
    EXPECT_EQ(read_file(kept()[0].string()), plain);
  }
  EXPECT_EQ(read_file(cache + "/notes.txt"), "the user's own");

  // Another m2.o in the library: another copy.
  library("m2b.o");
  std::string changed = link(cache);
  ASSERT_TRUE(copy.parse(changed, error)) << error;
  ASSERT_EQ(copy.members().size(), 2u);
  EXPECT_EQ(copy.member_bytes(1), made["m2b.o"]);
  EXPECT_EQ(kept().size(), 2u);

  // A folder that others may write to is not trusted, and one line says so.
  fs::permissions(cache, fs::perms::others_write, fs::perm_options::add);
  for (const fs::path& file : kept()) fs::last_write_time(file, long_ago);
  EXPECT_EQ(link(cache), changed);
  EXPECT_EQ(said, "sectrim: library copies are not kept in " + cache + ": others may write into it\n");
  for (const fs::path& file : kept()) EXPECT_EQ(fs::last_write_time(file), long_ago) << file;
  EXPECT_EQ(kept().size(), 2u);
}

TEST_F(sectrim_e2e, SaveKeepsAnItem) {
  objects({{"a.o", MAIN + item(".text$hook", "_hook", {"_dep"}) + item(".text$dep", "_dep")}});
  run("ld.exe", {"--save", "hook", "a.o"});
  EXPECT_EQ(call_names(), (args_t{"ld-real"}));  // all used: untouched
}

}  // namespace
