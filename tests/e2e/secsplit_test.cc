// secsplit run as a program against a fake assembler on PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;

const char* const SPLIT_SOURCE = "\t.file\t\"hello.c\"\n\t.section .rdata,\"dr\"\nLC0:\n\t.ascii \"hi\\0\"\n";
const char* const SPLIT_RESULT = "\t.file\t\"hello.c\"\n\t.section .rdata$$hello.c$$LC0,\"dr\"\nLC0:\n\t.ascii \"hi\\0\"\n";
const char* const PLAIN_SOURCE = "\t.file\t\"plain.c\"\n\t.text\n_f:\n\tret\n";

struct secsplit_e2e : testing::Test {
  temp_dir dir;
  std::string bin = dir / "bin", log = dir / "log", work = dir / "work";

  void SetUp() override {
    fs::create_directories(log);
    fs::create_directories(work + "/sub dir");
    install_fakes(bin, {"as", "as-real", "x86_64-pc-mingw32-as-real", "x86_64-pc-mingw32-as", "my as"});
    for (const char* name : {"as.exe", "secsplit", "x86_64-pc-mingw32-as.exe"})
      fs::create_symlink(SECSPLIT_PATH, bin + "/" + name);
    write_file(work + "/split.s", SPLIT_SOURCE);
    write_file(work + "/sub dir/Two.S", SPLIT_SOURCE);
    write_file(work + "/plain.s", PLAIN_SOURCE);
  }

  program_result run(const std::string& name, const args_t& args, std::map<std::string, std::string> env = {},
                     const std::string& input = "") {
    args_t argv{bin + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    env["FAKE_LOG"] = log;
    return run_program(argv, {work, bin, env, input});
  }

  std::vector<tool_call> calls() { return read_calls(log); }

  void expect_sources_only() {
    args_t left;
    for (const auto& entry : fs::recursive_directory_iterator(work))
      if (entry.is_regular_file()) left.push_back(fs::relative(entry.path(), work).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (args_t{"plain.s", "split.s", "sub dir/Two.S"}));
    EXPECT_EQ(read_file(work + "/split.s"), SPLIT_SOURCE);
  }
};

TEST_F(secsplit_e2e, FileModeAssemblesTheRewrittenCopies) {
  program_result r = run("as.exe", {"-o", "x.o", "split.s", "--32", "plain.s", "sub dir/Two.S", "--unknown"},
                         {{"FAKE_EXIT_as", "4"}});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "");
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "as-real");
  EXPECT_EQ(all[0].args, (args_t{"-o", "x.o", ".-split.s", "--32", "plain.s", "sub dir/.-Two.S", "--unknown"}));
  EXPECT_EQ(all[0].files[3], SPLIT_RESULT);
  EXPECT_EQ(all[0].files[6], SPLIT_RESULT);
  EXPECT_EQ(all[0].files[5], PLAIN_SOURCE);
  expect_sources_only();
}

TEST_F(secsplit_e2e, SourceNamesAndOptions) {
  write_file(work + "/.asm", SPLIT_SOURCE);
  write_file(work + "/y.S", PLAIN_SOURCE);
  run("secsplit", {"-", ".s", ".asm", "y.S", "--PROC", "--procx", "a b;c"});
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "as");
  EXPECT_EQ(all[0].args, (args_t{"-", ".s", ".-.asm", "y.S", "--PROC", "--procx", "a b;c"}));
}

TEST_F(secsplit_e2e, AssemblerNames) {
  const std::pair<args_t, std::string> cases[] = {
      {{"--x64", "plain.s"}, "x86_64-pc-mingw32-as"},
      {{"--assembler", bin + "/my as", "--x64", "plain.s"}, "my as"},
      {{"--assembler", "", "plain.s"}, "as"},
      {{"plain.s", "--assembler"}, "as"},
  };
  for (const auto& [args, name] : cases) {
    fs::remove_all(log);
    fs::create_directories(log);
    run("secsplit", args);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].name, name);
    EXPECT_EQ(calls()[0].args, args_t{"plain.s"});
  }
  fs::remove_all(log);
  fs::create_directories(log);
  run("x86_64-pc-mingw32-as.exe", {"plain.s"});
  EXPECT_EQ(calls()[0].name, "x86_64-pc-mingw32-as-real");
}

TEST_F(secsplit_e2e, VersionEndsTheRun) {
  program_result r = run("as.exe", {"plain.s", "--version", "split.s"});
  EXPECT_EQ(r.out, "Version 1.22.1\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(calls().empty());
}

TEST_F(secsplit_e2e, ASourceThatCannotBeReadStopsTheReading) {
  program_result r = run("as.exe", {"-o", "x.o", "missing.s", "split.s", "--32"}, {{"FAKE_EXIT_as", "1"}});
  EXPECT_EQ(r.err, "ERROR: could not open assembler source.\n");
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].args, (args_t{"-o", "x.o", "missing.s"}));
  expect_sources_only();
}

TEST_F(secsplit_e2e, PipeModeFeedsTheRewrittenInput) {
  program_result r = run("as.exe", {"-o", "x.o", "--32"}, {{"FAKE_READ_STDIN", "1"}, {"FAKE_EXIT_as", "2"}},
                         SPLIT_SOURCE);
  EXPECT_EQ(r.status, 2);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].args, (args_t{"-o", "x.o", "--32"}));
  EXPECT_EQ(calls()[0].stdin_text, SPLIT_RESULT);

  fs::remove_all(log);
  fs::create_directories(log);
  r = run("as.exe", {}, {{"FAKE_READ_STDIN", "1"}}, PLAIN_SOURCE);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls()[0].args, args_t{});
  EXPECT_EQ(calls()[0].stdin_text, PLAIN_SOURCE);
}

TEST_F(secsplit_e2e, PipeModeRewriteErrorFailsTheRun) {
  program_result r = run("as.exe", {"-o", "x.o"}, {{"FAKE_READ_STDIN", "1"}}, ".section .rdata\nLC0:\n");
  EXPECT_EQ(r.err, "ERROR: no original file name in assembler source.\n");
  EXPECT_NE(r.status, 0);
}

TEST_F(secsplit_e2e, FilterMode) {
  program_result r = run("as.exe", {"--proc"}, {}, SPLIT_SOURCE);
  EXPECT_EQ(r.out, SPLIT_RESULT);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(calls().empty());

  r = run("as.exe", {"--proc"}, {}, ".section .rdata\nLC0:\n");
  EXPECT_NE(r.status, 0);

  // A source named with --proc is still rewritten, and its copy stays.
  r = run("as.exe", {"--proc", "split.s"}, {}, PLAIN_SOURCE);
  EXPECT_EQ(r.out, PLAIN_SOURCE);
  EXPECT_EQ(read_file(work + "/.-split.s"), SPLIT_RESULT);
}

TEST_F(secsplit_e2e, AssemblerThatCannotBeStarted) {
  program_result r = run("as.exe", {"--assembler", "no-such-as", "split.s"});
  EXPECT_EQ(r.status, 127);
  EXPECT_NE(r.err.find("ERROR: could not start no-such-as"), std::string::npos) << r.err;
  expect_sources_only();
  r = run("as.exe", {"--assembler", "no-such-as"}, {}, SPLIT_SOURCE);
  EXPECT_EQ(r.status, 127);
}

}  // namespace
