// sectrim run as a program, under several names, against fake tools on PATH.
#include <gtest/gtest.h>

#include "tests/e2e/sectrim_fixture.h"

namespace {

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
    EXPECT_EQ(r.err, "");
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

TEST_F(sectrim_e2e, ToolNamesComeFromTheProgramsOwnName) {
  objects({"a.o"}, "");
  const std::pair<const char*, args_t> cases[] = {
      {"ld.exe", {"objdump", "ld-real"}},
      {"sectrim", {"objdump", "ld"}},
      {"X86_64-PC-MINGW32-LD.EXE", {"x86_64-pc-mingw32-objdump", "x86_64-pc-mingw32-ld-real"}},
      {"x86_64-pc-mingw32-sectrim", {"x86_64-pc-mingw32-objdump", "x86_64-pc-mingw32-ld"}},
  };
  for (const auto& [name, tools] : cases) {
    fs::remove_all(log);
    fs::create_directories(log);
    EXPECT_EQ(run(name, {"a.o"}).status, 0);
    EXPECT_EQ(call_names(), tools) << name;
  }
  fs::remove_all(log);
  fs::create_directories(log);
  run("sectrim", {"--x64", "a.o"});
  EXPECT_EQ(call_names(), (args_t{"objdump", "x86_64-pc-mingw32-ld"}));
}

TEST_F(sectrim_e2e, LinkerGetsEveryOtherArgumentExactly) {
  objects({"a.o", "B.OBJ", ".obj"}, "");
  args_t args{"-m",      "i386pe", "--save", "keep", "-o",      "prog.exe", "a.o",       "--rems", ".eh_frame",
              "B.OBJ",   ".obj",   ".o",     "-x.o", "lib.a",   "--save=x", "--SAVE",   "-save", "--dnrm",
              "a b;c$d", "*",      ">out",   "'q\"", "--help2", "--dmap",  "--linker"};
  program_result r = run("ld.exe", args);
  EXPECT_EQ(r.status, 0);
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "objdump");
  EXPECT_EQ(all[0].args, (args_t{"-rh", "a.o", "B.OBJ", ".obj"}));
  EXPECT_EQ(all[1].name, "ld-real");
  EXPECT_EQ(all[1].args, (args_t{"-m", "i386pe", "-o", "prog.exe", "a.o", "B.OBJ", ".obj", ".o", "-x.o", "lib.a",
                                 "--save=x", "--SAVE", "-save", "a b;c$d", "*", ">out", "'q\"", "--help2"}));
  expect_objects_unchanged({"a.o", "B.OBJ", ".obj"});
  expect_only({"a.o", "B.OBJ", ".obj"});  // no dump file left
}

TEST_F(sectrim_e2e, OptionValuesAreTheNextArgumentWhateverItIs) {
  objects({"a.o", "v.o"}, "");
  program_result r = run("ld.exe", {"--save", "-o", "--rems", "v.o", "a.o", "--linker", "", "--dcmd", "--save"});
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].args, (args_t{"-rh", "a.o"}));
  EXPECT_EQ(all[1].name, "ld-real");  // an empty --linker value leaves the composed name
  EXPECT_EQ(all[1].args, (args_t{"a.o"}));
  EXPECT_EQ(r.out, "\nCOMMAND LINE:\n" + bin + "/ld --save -o --rems v.o a.o --linker  --dcmd --save \n");
}

TEST_F(sectrim_e2e, LinkerOptionNamesTheLinkerExactly) {
  objects({"a.o"}, "");
  fs::create_symlink(FAKE_TOOL_PATH, bin + "/my ld");
  run("ld.exe", {"--linker", "other", "--x64", "--linker", bin + "/my ld", "a.o"});
  EXPECT_EQ(call_names(), (args_t{"objdump", "my ld"}));
}

TEST_F(sectrim_e2e, ExitStatusIsTheLinkers) {
  objects({"a.o"}, "");
  EXPECT_EQ(run("ld.exe", {"a.o"}, {{"FAKE_EXIT_ld", "3"}}).status, 3);
  EXPECT_EQ(run("ld.exe", {"a.o"}, {{"FAKE_EXIT_objdump", "1"}, {"FAKE_EXIT_objcopy", "1"}}).status, 0);
  program_result r = run("ld.exe", {"--linker", "no-such-linker", "a.o"});
  EXPECT_EQ(r.status, 127);
  EXPECT_NE(r.err.find("sectrim: could not start no-such-linker: "), std::string::npos) << r.err;
}

TEST_F(sectrim_e2e, OutputNameFollowsTheLastDashO) {
  // The fake objdump cannot see the dump file it writes into; the dump file
  // name shows in what objcopy is told to write instead.
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$spare") + "\n";
  objects({"a.o"}, dump);
  fs::create_directories(work + "/out");
  run("ld.exe", {"-o", "first.exe", "a.o", "-o", "out/second.exe", "-o"});
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].args.back(), "out/second.exe.-a.o");
  EXPECT_EQ(all[2].args, (args_t{"-o", "first.exe", "out/second.exe.-a.o", "-o", "out/second.exe", "-o"}));
}

TEST_F(sectrim_e2e, OutputThatLooksLikeAnObjectIsNoInput) {
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$x") + "\n";
  objects({"a.o"}, dump);
  run("ld.exe", {"-o", "out.o", "a.o"});
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].args, (args_t{"-rh", "a.o"}));
  EXPECT_EQ(all[2].args, (args_t{"-o", "out.o", "out.o.-a.o"}));
}

TEST_F(sectrim_e2e, OutputForms) {
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$x") + "\n";
  objects({"a.o"}, dump);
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
    ASSERT_EQ(all.size(), 3u) << args[0];
    EXPECT_EQ(all[1].args.back(), output + ".-a.o") << args[0];
    args_t linked = args;
    std::replace(linked.begin(), linked.end(), std::string("a.o"), output + ".-a.o");
    EXPECT_EQ(all[2].args, linked);
  }
  expect_only({"a.o"});
}

TEST_F(sectrim_e2e, DecisionsPerObject) {
  std::string dump =
      // stripped: main is used, spare is not
      object_head("a.o") + table_line(0, ".text", "00000000") + table_line(1, ".text$main") +
      table_line(2, ".text$spare") + block(".text$main", {"_helper", "_puts"}) +
      // dropped: nothing reached, nothing else in it
      object_head("b.o") + table_line(0, ".text", "00000000") + table_line(1, ".text$unused") +
      table_line(2, ".rdata$zzz") +
      // untouched: everything reached
      object_head("c.o") + table_line(0, ".text$helper") + "\n" +
      // stripped, not dropped: nothing reached but plain .data holds data
      object_head("e.o") + table_line(0, ".data", "00000004") + table_line(1, ".text$lonely") + "\n";
  args_t inputs{"a.o", "b.o", "c.o", "e.o"};
  objects(inputs, dump);
  program_result r = run("ld.exe", {"-o", "p.exe", "a.o", "b.o", "c.o", "e.o", "-lfoo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].args, (args_t{"-rh", "a.o", "b.o", "c.o", "e.o"}));
  EXPECT_EQ(all[1].name, "objcopy");
  // Only -R: the copies keep their symbols and debug information.
  EXPECT_EQ(all[1].args, (args_t{"-R", ".text$spare", "a.o", "p.exe.-a.o"}));
  EXPECT_EQ(all[2].args, (args_t{"-R", ".text$lonely", "e.o", "p.exe.-e.o"}));
  EXPECT_EQ(all[3].name, "ld-real");
  EXPECT_EQ(all[3].args, (args_t{"-o", "p.exe", "p.exe.-a.o", "c.o", "p.exe.-e.o", "-lfoo"}));
  // The copies existed when the linker ran and are gone now.
  EXPECT_EQ(all[3].files[3], "stripped:object a.o");
  EXPECT_EQ(all[3].files[5], "stripped:object e.o");
  expect_objects_unchanged(inputs);
  expect_only(inputs);
}

TEST_F(sectrim_e2e, RemovalsGoFromEveryObjectThatHasThem) {
  std::string dump =
      // everything else used: stripped for the removals alone
      object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".eh_frame") + table_line(2, ".comment") +
      block(".eh_frame", {"_main"}) +
      // nothing else in it: dropped
      object_head("b.o") + table_line(0, ".text", "00000000") + table_line(1, ".eh_frame") + "\n" +
      // data in .text, nothing named: untouched
      object_head("c.o") + table_line(0, ".text") + "\n" +
      // a per-item section named by its key
      object_head("d.o") + table_line(0, ".text") + table_line(1, ".text$helper") + block(".text", {"_helper"});
  objects({"a.o", "b.o", "c.o", "d.o"}, dump);
  program_result r = run("ld.exe", {"a.o", "b.o", "c.o", "d.o", "--rems", ".eh_frame", "--rems", ".comment",
                                    "--rems", "helper"});
  EXPECT_EQ(r.err, "");
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].args, (args_t{"-R", ".eh_frame", "-R", ".comment", "a.o", "a.exe.-a.o"}));
  EXPECT_EQ(all[2].args, (args_t{"-R", ".text$helper", "d.o", "a.exe.-d.o"}));
  EXPECT_EQ(all[3].args, (args_t{"a.exe.-a.o", "c.o", "a.exe.-d.o"}));
}

TEST_F(sectrim_e2e, SameBaseNamesGetTheirOwnCopies) {
  std::string dump;
  for (const char* path : {"x/main.o", "y/main.o", "z/MAIN.O", "2-main.o"})
    dump += object_head(path) + table_line(0, ".text$spare") + table_line(1, ".text$main") + "\n";
  objects({"x/main.o", "y/main.o", "z/MAIN.O", "2-main.o"}, dump);
  run("ld.exe", {"x/main.o", "y/main.o", "z/MAIN.O", "2-main.o"});
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[5].args, (args_t{"a.exe.-main.o", "a.exe.-2-main.o", "a.exe.-3-MAIN.O", "a.exe.-2-2-main.o"}));
  EXPECT_EQ(all[5].files[1], "stripped:object x/main.o");
  EXPECT_EQ(all[5].files[2], "stripped:object y/main.o");
  EXPECT_EQ(all[5].files[3], "stripped:object z/MAIN.O");
  EXPECT_EQ(all[5].files[4], "stripped:object 2-main.o");
}

TEST_F(sectrim_e2e, WildcardsInSectionNamesAreEscapedForTheCopier) {
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$a*") +
                     table_line(2, ".text$b?[x]\\") + "\n";
  objects({"a.o"}, dump);
  run("ld.exe", {"a.o"});
  ASSERT_EQ(calls().size(), 3u);
  EXPECT_EQ(calls()[1].args, (args_t{"-R", ".text$a\\*", "-R", ".text$b\\?\\[x]\\\\", "a.o",
                                     "a.exe.-a.o"}));
}

TEST_F(sectrim_e2e, DnrmKeepsEveryObjectButStillReports) {
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$spare") + "\n";
  objects({"a.o"}, dump);
  program_result r = run("ld.exe", {"--dnrm", "--ddis", "a.o"});
  EXPECT_EQ(call_names(), (args_t{"objdump", "ld-real"}));
  EXPECT_EQ(calls()[1].args, (args_t{"a.o"}));
  EXPECT_EQ(r.out, "\n<UNUSED>\n\t<FILE name=\"a.o\">\n\t\t<SECTION>.text$spare</SECTION>\n\t</FILE>\n</UNUSED>\n");
  expect_only({"a.o"});
}

TEST_F(sectrim_e2e, ReportsComeAfterTheLinkAndTheEchoInFixedOrder) {
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$spare") + "\n";
  objects({"a.o"}, dump);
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

TEST_F(sectrim_e2e, SaveKeepsAnItem) {
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$hook") +
                     table_line(2, ".text$dep") + block(".text$hook", {"_dep"}) + "\n";
  objects({"a.o"}, dump);
  run("ld.exe", {"--save", "hook", "a.o"});
  EXPECT_EQ(call_names(), (args_t{"objdump", "ld-real"}));  // all used: untouched
}

}  // namespace
