// secsplit run as a program against a fake assembler on PATH.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;

// The section line is what gets rewritten: the name from .file and the label that follows the
// section both end up in the new section name, so a source needs both to be split.
const char* const SPLIT_SOURCE = "\t.file\t\"hello.c\"\n\t.section .rdata,\"dr\"\nLC0:\n\t.ascii \"hi\\0\"\n";
// SPLIT_SOURCE with only its .section line changed. Tests compare the whole text, so every other
// byte has to come through as it was.
const char* const SPLIT_RESULT = "\t.file\t\"hello.c\"\n\t.section .rdata$$9$$hello.c$$LC0,\"dr0\"\nLC0:\n\t.ascii \"hi\\0\"\n";
// Has no .rdata section, so there is nothing to split: it reaches the assembler under its own
// name, without a copy.
const char* const PLAIN_SOURCE = "\t.file\t\"plain.c\"\n\t.text\n_f:\n\tret\n";

// Each test gets a fresh folder: work holds the sources and is the current directory, bin holds
// the fakes and the links to secsplit, and log collects one record for each fake that is started.
// Tests start secsplit, then read calls() for what the assembler was given.
struct secsplit_e2e : testing::Test {
  temp_dir dir;
  // These are built from dir, so dir has to stay declared before them.
  std::string bin = dir / "bin", log = dir / "log", work = dir / "work";

  void SetUp() override {
    fs::create_directories(log);
    fs::create_directories(work + "/sub dir");
    install_fakes(bin, {"as", "as-real", "x86_64-pc-mingw32-as-real", "x86_64-pc-mingw32-as", "my as"});
    // The name secsplit is started under decides the default assembler: as.exe leads to as-real,
    // secsplit to as, and x86_64-pc-mingw32-as.exe to x86_64-pc-mingw32-as-real.
    for (const char* name : {"as.exe", "secsplit", "x86_64-pc-mingw32-as.exe"})
      fs::create_symlink(SECSPLIT_PATH, bin + "/" + name);
    write_file(work + "/split.s", SPLIT_SOURCE);
    write_file(work + "/sub dir/Two.S", SPLIT_SOURCE);
    write_file(work + "/plain.s", PLAIN_SOURCE);
  }

  // env is taken by value because the log folder is added to it for the fakes; input becomes the
  // program's standard input.
  program_result run(const std::string& name, const args_t& args, std::map<std::string, std::string> env = {},
                     const std::string& input = "") {
    args_t argv{bin + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    env["FAKE_LOG"] = log;
    return run_program(argv, {work, bin, env, input});
  }

  std::vector<tool_call> calls() { return read_calls(log); }

  // Searches subfolders too, since a copy is made beside its source and could be left in "sub
  // dir". Files a test adds to work must be removed before this call, or they count as leftovers.
  void expect_sources_only() {
    args_t left;
    for (const auto& entry : fs::recursive_directory_iterator(work))
      if (entry.is_regular_file()) left.push_back(fs::relative(entry.path(), work).string());
    // Directory iteration has no fixed order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (args_t{"plain.s", "split.s", "sub dir/Two.S"}));
    EXPECT_EQ(read_file(work + "/split.s"), SPLIT_SOURCE);
  }
};

TEST_F(secsplit_e2e, FileModeAssemblesTheRewrittenCopies) {
  // The fake's exit status of 4 must come back as secsplit's own.
  program_result r = run("as.exe", {"-o", "x.o", "split.s", "--32", "plain.s", "sub dir/Two.S", "--unknown"},
                         {{"FAKE_EXIT_as", "4"}});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "");
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "as-real");
  // A copy is named by putting ".-" before the last path component, and it takes the source's
  // place among the arguments. Order matters: an option such as -o must keep its value next to it.
  EXPECT_EQ(all[0].args, (args_t{"-o", "x.o", ".-split.s", "--32", "plain.s", "sub dir/.-Two.S", "--unknown"}));
  // files is numbered one above args: args[2], ".-split.s", is files[3]. The text has to come from
  // the fake's record, because the copies are gone once secsplit ends.
  EXPECT_EQ(all[0].files[3], SPLIT_RESULT);
  EXPECT_EQ(all[0].files[6], SPLIT_RESULT);
  EXPECT_EQ(all[0].files[5], PLAIN_SOURCE);
  expect_sources_only();
}

TEST_F(secsplit_e2e, SourceNamesAndOptions) {
  write_file(work + "/.asm", SPLIT_SOURCE);
  write_file(work + "/y.S", PLAIN_SOURCE);
  // Only the exact word --proc selects filter mode, so --PROC and --procx are passed on. "a b;c"
  // must arrive as one argument, not split or interpreted by a shell.
  run("secsplit", {"-", ".s", ".asm", "y.S", "--PROC", "--procx", "a b;c"});
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "as");
  EXPECT_EQ(all[0].args, (args_t{"-", ".s", ".-.asm", "y.S", "--PROC", "--procx", "a b;c"}));
}

TEST_F(secsplit_e2e, AssemblerNames) {
  // --assembler wins over --x64, and an empty or absent value leaves the default. These options
  // are for secsplit itself, so the assembler sees only plain.s.
  const std::pair<args_t, std::string> cases[] = {
      {{"--x64", "plain.s"}, "x86_64-pc-mingw32-as"},
      {{"--assembler", bin + "/my as", "--x64", "plain.s"}, "my as"},
      {{"--assembler", "", "plain.s"}, "as"},
      {{"plain.s", "--assembler"}, "as"},
  };
  for (const auto& [args, name] : cases) {
    // calls() reads the whole log folder, so records of the previous case would make the count 2.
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

// Configure scripts run `as --version` and read the assembler's answer from
// standard output: secsplit says its own version on standard error, and
// the assembler answers the arguments as given, no source rewritten.
// --help is secsplit's own.
TEST_F(secsplit_e2e, HelpAndVersion) {
  struct {
    args_t args;
    int status;
    std::string out, err;
    std::vector<args_t> assembled;
  } const cases[] = {
      {{"split.s", "--version", "plain.s"}, 5, "GNU assembler\n",
       "secsplit version " PROJECT_VERSION_TEXT ", under the MIT licence\n", {{"split.s", "--version", "plain.s"}}},
      {{"--version", "--assembler", bin + "/my as", "--proc"}, 5, "GNU assembler\n",
       "secsplit version " PROJECT_VERSION_TEXT ", under the MIT licence\n", {{"--version"}}},
      {{"split.s", "--help", "plain.s"}, 0, "Usage: secsplit", "", {}},
      {{"--help"}, 0, "Usage: secsplit", "", {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(log);
    fs::create_directories(log);
    program_result r = run("as.exe", c.args, {{"FAKE_EXIT_as", "5"}, {"FAKE_SAY_as", "GNU assembler\n"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(r.err, c.err);
    std::vector<tool_call> all = calls();
    ASSERT_EQ(all.size(), c.assembled.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].args, c.assembled[i]);
    expect_sources_only();
  }
  // The usage names every option of secsplit's own.
  std::string usage = run("secsplit", {"--help"}).out;
  for (const char* option : {"--proc", "--assembler", "--x64", "--help", "--version"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
}

// A source that cannot be rewritten goes to the assembler as it is, in its
// place, with every other argument; one line says why.
TEST_F(secsplit_e2e, SourcesThatCannotBeRewrittenAreAssembledUnchanged) {
  write_file(work + "/nofile.s", "\t.section .rdata,\"dr\"\nLC0:\n\t.ascii \"x\"\n");
  const std::pair<std::string, std::string> cases[] = {
      {"missing.s", "secsplit: missing.s: could not open assembler source: No such file or directory; assembling it unchanged\n"},
      {"nofile.s", "secsplit: nofile.s: no original file name in assembler source; assembling it unchanged\n"},
  };
  for (const auto& [source, message] : cases) {
    fs::remove_all(log);
    fs::create_directories(log);
    program_result r = run("as.exe", {"-o", "x.o", source, "split.s", "--32", "-o", "y.o"}, {{"FAKE_EXIT_as", "3"}});
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.status, 3);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].args, (args_t{"-o", "x.o", source, ".-split.s", "--32", "-o", "y.o"}));
    EXPECT_FALSE(fs::exists(work + "/.-nofile.s"));
    EXPECT_FALSE(fs::exists(work + "/.-split.s"));
  }
}

// What stands at a copy's name (a link, a folder) is left as it is: the
// copy takes the next free name.
TEST_F(secsplit_e2e, NamesThatSomethingHoldsAreLeftAlone) {
  write_file(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", work + "/.-split.s");
  fs::create_directories(work + "/.-2-split.s");
  program_result r = run("as.exe", {"split.s"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(calls()[0].args, args_t{".-3-split.s"});
  EXPECT_EQ(calls()[0].files[1], SPLIT_RESULT);
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(work + "/.-split.s"));
  EXPECT_TRUE(fs::is_directory(work + "/.-2-split.s"));
  fs::remove(work + "/.-split.s");
  fs::remove(work + "/.-2-split.s");
  expect_sources_only();
}

// A copy's name that is itself one of the inputs is never cleared.
TEST_F(secsplit_e2e, CopyNamesAvoidTheInputs) {
  // split.s would normally be copied to this name. As it is an input here, the copy moves on to
  // ".-2-split.s".
  write_file(work + "/.-split.s", PLAIN_SOURCE);
  program_result r = run("as.exe", {".-split.s", "split.s"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(calls()[0].args, (args_t{".-split.s", ".-2-split.s"}));
  EXPECT_EQ(calls()[0].files[2], SPLIT_RESULT);
  EXPECT_EQ(read_file(work + "/.-split.s"), PLAIN_SOURCE);
  fs::remove(work + "/.-split.s");
  expect_sources_only();
}

TEST_F(secsplit_e2e, BackslashBeforeALaterSlash) {
  // On POSIX systems a backslash is an ordinary character in a name, so this is one folder. The
  // copy's prefix belongs after the last separator, the slash.
  fs::create_directories(work + "/a\\b");
  write_file(work + "/a\\b/x.s", SPLIT_SOURCE);
  program_result r = run("as.exe", {"a\\b/x.s"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(calls()[0].args, args_t{"a\\b/.-x.s"});
  EXPECT_EQ(calls()[0].files[1], SPLIT_RESULT);
  EXPECT_FALSE(fs::exists(work + "/a\\b/.-x.s"));
}

TEST_F(secsplit_e2e, ResponseFilesAreExpanded) {
  // The quotes keep "out put.o" one word. The file lies outside work, so expect_sources_only does
  // not count it.
  write_file(dir / "opts", "-o 'out put.o' split.s\n");
  program_result r = run("as.exe", {"@" + dir / "opts", "--32"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(calls()[0].args, (args_t{"-o", "out put.o", ".-split.s", "--32"}));
  EXPECT_EQ(calls()[0].files[3], SPLIT_RESULT);
  expect_sources_only();
}

TEST_F(secsplit_e2e, InterruptsStopTheAssemblerAndRemoveTheCopies) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    fs::remove_all(log);
    fs::create_directories(log);
    program_options options{work, bin, {{"FAKE_LOG", log}, {"FAKE_SLEEP_as", "20"}}, ""};
    options.signal = sig;
    // Waits until the fake has logged its start, so the signal arrives while the assembler runs
    // and the copies exist.
    options.signal_when = [&] { return !read_calls(log).empty(); };
    program_result r = run_program({bin + "/as.exe", "split.s", "sub dir/Two.S"}, options);
    // The shell's convention for death by signal: SIGINT, 2, gives 130.
    EXPECT_EQ(r.status, 128 + sig);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_FALSE(calls()[0].done);
    expect_sources_only();
  }
}

TEST_F(secsplit_e2e, PipeModeFeedsTheRewrittenInput) {
  // With no source among the arguments, standard input is rewritten and piped to the assembler.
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

// Standard input cannot be read twice: what cannot be split from a point on
// goes to the assembler unchanged from there.
TEST_F(secsplit_e2e, PipeModeWithoutAFileNameGoesOnUnchanged) {
  // LC0 needs a file name before any .file has been seen. From there nothing is split, not even
  // after the later .file line, so the output equals the input.
  const std::string input = "\t.section .rdata,\"dr\"\n\t.align 4\nLC0:\n\t.ascii \"x\"\n.file \"a.c\"\nLC1:\n";
  program_result r = run("as.exe", {"-o", "x.o"}, {{"FAKE_READ_STDIN", "1"}, {"FAKE_EXIT_as", "5"}}, input);
  EXPECT_EQ(r.err, "secsplit: no original file name in assembler source; the rest of the input goes to the "
                   "assembler unchanged\n");
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(calls()[0].stdin_text, input);
}

TEST_F(secsplit_e2e, FilterMode) {
  program_result r = run("as.exe", {"--proc"}, {}, SPLIT_SOURCE);
  EXPECT_EQ(r.out, SPLIT_RESULT);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(calls().empty());

  // No assembler follows in filter mode, so the same lack of a file name is an error here instead
  // of a fallback.
  r = run("as.exe", {"--proc"}, {}, ".section .rdata\nLC0:\n");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "ERROR: no original file name in assembler source.\n");

  // No copy of a source named with --proc stays, also after an error.
  for (const std::string& input : {std::string(PLAIN_SOURCE), std::string(".section .rdata\nLC0:\n")}) {
    // The text still comes from standard input; naming split.s changes neither output nor status.
    r = run("as.exe", {"--proc", "split.s"}, {}, input);
    EXPECT_EQ(r.status, input == PLAIN_SOURCE ? 0 : 1);
    EXPECT_EQ(r.out, input == PLAIN_SOURCE ? input : "");
    expect_sources_only();
  }
}

// A stream closed by the caller is no empty one: the filter with nowhere to
// write, or the assembler with nothing to read, fails as cat and the
// assembler do, with one line, and runs nothing.
TEST_F(secsplit_e2e, ClosedStreamsFailAsTheToolsDo) {
  struct closed_case {
    args_t args;
    bool stdin_closed;
    const char* err;
  };
  const closed_case cases[] = {
      {{"--proc"}, false, "secsplit: cannot write standard output: Bad file descriptor\n"},
      {{"--proc"}, true, "secsplit: cannot read standard input: Bad file descriptor\n"},
      {{"-o", "x.o"}, true, "secsplit: cannot read standard input: Bad file descriptor\n"},
  };
  for (const closed_case& c : cases) {
    SCOPED_TRACE(c.err);
    fs::remove_all(log);
    fs::create_directories(log);
    program_options options{work, bin, {{"FAKE_LOG", log}}, SPLIT_SOURCE};
    options.stdin_closed = c.stdin_closed;
    if (!c.stdin_closed) options.out_sink = program_options::sink::closed;
    args_t argv{bin + "/as.exe"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    program_result r = run_program(argv, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(calls().empty());
    expect_sources_only();
  }
}

TEST_F(secsplit_e2e, AssemblerThatCannotBeStarted) {
  program_result r = run("as.exe", {"--assembler", "no-such-as", "split.s"});
  // 127 is the shell's status for a command that is not found; it holds in file mode and, below,
  // in pipe mode.
  EXPECT_EQ(r.status, 127);
  EXPECT_NE(r.err.find("secsplit: could not start no-such-as: "), std::string::npos) << r.err;
  expect_sources_only();
  r = run("as.exe", {"--assembler", "no-such-as"}, {}, SPLIT_SOURCE);
  EXPECT_EQ(r.status, 127);
}

}  // namespace
