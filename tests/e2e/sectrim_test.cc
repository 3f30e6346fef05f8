// sectrim run as a program, under several names, against fake tools on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/dump_text.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;

const char* const USAGE_HEAD =
    "Usage: sectrim [options] file...\n"
    "Options:\n"
    "  --help                display this HELP\n"
    "  --dcmd                Dumps the ComManD line\n"
    "  --ddis                Dumps DIScarded sections\n"
    "  --duse                Dumps USEd sections\n"
    "  --dmap                Dump the dependency MAP\n"
    "  --linker <filename>   use alternative LINKER (default: ld)\n"
    "  --dnrm                Do Not ReMove any sections\n"
    "  --rems <section>      REMoVe a Section\n"
    "  --save <item>         SAVE an item and its dependencies\n"
    "    > just pass the decorated variable/function name, not the section\n"
    "    > the main function gets saved by default\n"
    "\n"
    "Version 1.22 mod\n";
const char* const USAGE_DATE = "Last compiled on [A-Z][a-z]{2} [ 123][0-9] [0-9]{4}\\.\n";

struct sectrim_e2e : testing::Test {
  temp_dir dir;
  std::string bin = dir / "bin", log = dir / "log", work = dir / "work";

  void SetUp() override {
    fs::create_directories(log);
    fs::create_directories(work);
    install_fakes(bin, {"ld", "ld-real", "objdump", "objcopy", "x86_64-pc-mingw32-ld-real", "x86_64-pc-mingw32-ld",
                        "x86_64-pc-mingw32-objdump", "x86_64-pc-mingw32-objcopy"});
    for (const char* name : {"ld.exe", "sectrim", "X86_64-PC-MINGW32-LD.EXE", "x86_64-pc-mingw32-sectrim"})
      fs::create_symlink(SECTRIM_PATH, bin + "/" + name);
  }

  program_result run(const std::string& name, const args_t& args, std::map<std::string, std::string> env = {}) {
    args_t argv{bin + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    env["FAKE_LOG"] = log;
    if (!env.count("FAKE_DUMP")) env["FAKE_DUMP"] = dir / "dump";
    return run_program(argv, {work, bin, env, ""});
  }

  std::vector<tool_call> calls() { return read_calls(log); }

  std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const tool_call& c : calls()) names.push_back(c.name);
    return names;
  }

  // Object files in the work folder (with content that must never change)
  // and the dump that the fake objdump prints.
  void objects(const args_t& names, const std::string& dump) {
    for (const std::string& name : names) {
      fs::create_directories(fs::path(work + "/" + name).parent_path());
      write_file(work + "/" + name, "object " + name);
    }
    write_file(dir / "dump", dump);
  }
  void expect_objects_unchanged(const args_t& names) {
    for (const std::string& name : names) EXPECT_EQ(read_file(work + "/" + name), "object " + name);
  }
  // No temporary file is left in the work folder.
  void expect_only(const args_t& names) {
    args_t left;
    for (const auto& entry : fs::recursive_directory_iterator(work))
      if (entry.is_regular_file()) left.push_back(fs::relative(entry.path(), work).string());
    std::sort(left.begin(), left.end());
    args_t expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
};

void expect_usage(const std::string& text) {
  ASSERT_EQ(text.substr(0, std::string(USAGE_HEAD).size()), USAGE_HEAD);
  EXPECT_TRUE(std::regex_match(text.substr(std::string(USAGE_HEAD).size()), std::regex(USAGE_DATE)))
      << text.substr(std::string(USAGE_HEAD).size());
}

TEST_F(sectrim_e2e, WithoutObjectsOnlyTheUsageIsWritten) {
  for (const args_t& args : {args_t{}, args_t{"--help"}, args_t{"-L.", "lib.a", "--help"}}) {
    program_result r = run("ld.exe", args);
    EXPECT_EQ(r.status, 0);
    expect_usage(r.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(sectrim_e2e, EchoWithoutObjectsFollowsTheUsage) {
  program_result r = run("ld.exe", {"--dcmd", "-o", "x y"});
  std::string echo = "\nCOMMAND LINE:\n" + bin + "/ld --dcmd -o x y \n";
  ASSERT_GT(r.out.size(), echo.size());
  expect_usage(r.out.substr(0, r.out.size() - echo.size()));
  EXPECT_EQ(r.out.substr(r.out.size() - echo.size()), echo);
  EXPECT_TRUE(calls().empty());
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
  EXPECT_NE(r.err.find("ERROR: could not start no-such-linker"), std::string::npos) << r.err;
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

TEST_F(sectrim_e2e, OutputThatLooksLikeAnObjectReachesTheLinkerAsWritten) {
  std::string dump = object_head("out.o") + table_line(0, ".text$spare") + "\n" + object_head("a.o") +
                     table_line(0, ".text$main") + table_line(1, ".text$x") + "\n";
  objects({"out.o", "a.o"}, dump);
  run("ld.exe", {"-o", "out.o", "a.o"});
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 3u);  // out.o is dropped, a.o stripped
  EXPECT_EQ(all[0].args, (args_t{"-rh", "out.o", "a.o"}));
  EXPECT_EQ(all[2].args, (args_t{"-o", "out.o", "out.o.-a.o"}));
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
  // d.o is missing from the dump: untouched.
  args_t inputs{"a.o", "b.o", "c.o", "e.o", "d.o"};
  objects(inputs, dump);
  program_result r = run("ld.exe", {"-o", "p.exe", "a.o", "b.o", "c.o", "e.o", "d.o", "-lfoo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].args, (args_t{"-rh", "a.o", "b.o", "c.o", "e.o", "d.o"}));
  EXPECT_EQ(all[1].name, "objcopy");
  EXPECT_EQ(all[1].args, (args_t{"--strip-unneeded", "-R", ".text$spare", "a.o", "p.exe.-a.o"}));
  EXPECT_EQ(all[2].args, (args_t{"--strip-unneeded", "-R", ".text$lonely", "e.o", "p.exe.-e.o"}));
  EXPECT_EQ(all[3].name, "ld-real");
  EXPECT_EQ(all[3].args, (args_t{"-o", "p.exe", "p.exe.-a.o", "c.o", "p.exe.-e.o", "d.o", "-lfoo"}));
  // The copies existed when the linker ran and are gone now.
  EXPECT_EQ(all[3].files[3], "stripped:object a.o");
  EXPECT_EQ(all[3].files[5], "stripped:object e.o");
  expect_objects_unchanged(inputs);
  expect_only(inputs);
}

TEST_F(sectrim_e2e, RemovalsGoToEveryStripCommand) {
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".eh_frame") +
                     block(".eh_frame", {"_main"}) + object_head("b.o") + table_line(0, ".text", "00000000") + "\n" +
                     object_head("c.o") + table_line(0, ".text") + "\n";
  objects({"a.o", "b.o", "c.o", "d.o"}, dump);
  run("ld.exe", {"a.o", "b.o", "c.o", "d.o", "--rems", ".eh_frame", "--rems", ".comment"});
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].args, (args_t{"--strip-unneeded", "-R", ".eh_frame", "-R", ".comment", "a.o", "a.exe.-a.o"}));
  // b.o holds nothing else: dropped. c.o has data in .text: stripped. d.o: unknown.
  EXPECT_EQ(all[2].args, (args_t{"--strip-unneeded", "-R", ".eh_frame", "-R", ".comment", "c.o", "a.exe.-c.o"}));
  EXPECT_EQ(all[3].args, (args_t{"a.exe.-a.o", "a.exe.-c.o", "d.o"}));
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
  EXPECT_EQ(calls()[1].args, (args_t{"--strip-unneeded", "-R", ".text$a\\*", "-R", ".text$b\\?\\[x]\\\\", "a.o",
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

TEST_F(sectrim_e2e, WithoutADumpEveryObjectIsLinkedAsItIs) {
  objects({"a.o"}, object_head("a.o") + table_line(0, ".text$spare") + "\n");
  program_result r = run("ld.exe", {"-o", "no/such/dir/p.exe", "a.o", "--duse"});
  EXPECT_NE(r.err.find("ERROR: Couldn't compute dependency graph, because dumpfile could not be opened.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(call_names(), (args_t{"ld-real"}));
  EXPECT_EQ(calls()[0].args, (args_t{"-o", "no/such/dir/p.exe", "a.o"}));
  EXPECT_EQ(r.out, "\n<USED>\n\t<FILE name=\"a.o\">\n\t</FILE>\n</USED>\n");

  // A dump tool that cannot be started: the same, after its own message.
  fs::remove(bin + "/x86_64-pc-mingw32-objdump");
  r = run("x86_64-pc-mingw32-sectrim", {"a.o"});
  EXPECT_NE(r.err.find("ERROR: could not start x86_64-pc-mingw32-objdump"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERROR: Couldn't compute dependency graph"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0);
  expect_only({"a.o"});
}

TEST_F(sectrim_e2e, ACopyThatWasNotWrittenStillGoesToTheLinker) {
  objects({"a.o"}, object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$spare") + "\n");
  program_result r = run("ld.exe", {"a.o"}, {{"FAKE_OBJCOPY_FAIL", "1"}, {"FAKE_EXIT_objcopy", "1"}, {"FAKE_EXIT_ld", "1"}});
  EXPECT_EQ(calls().back().args, (args_t{"a.exe.-a.o"}));
  EXPECT_EQ(r.status, 1);
  expect_only({"a.o"});
}

}  // namespace
