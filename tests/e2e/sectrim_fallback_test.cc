// Whenever sectrim cannot vouch for its analysis or its copies, the objects
// are linked untouched, one line says why, and the linker's status is the
// exit status. Each case once made a corrupt program pass for a good link.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/response_file.h"
#include "tests/e2e/sectrim_fixture.h"

namespace {

struct sectrim_fallback : sectrim_e2e {
  const args_t inputs{"a.o", "b.o"};
  // a.o: main reaches helper; spare reaches nothing. b.o: nothing reached.
  void good_objects() {
    objects({{"a.o", item(".text$main", "_main", {"_helper"}) + item(".text$spare", "_spare") +
                         item(".text$helper", "_helper")},
             {"b.o", item(".text$unused", "_unused")}});
  }
  // Both objects keep something and lose something.
  void both_stripped() {
    objects({{"a.o", item(".text$main", "_main", {"_used"}) + item(".text$spare", "_spare")},
             {"b.o", item(".text$used", "_used") + item(".text$unused", "_unused")}});
  }

  // The run linked a.o and b.o as they are, after one line that names the
  // reason, and left nothing behind.
  void expect_untouched(const program_result& r, const std::string& reason, int linker_status = 0) {
    EXPECT_EQ(r.status, linker_status);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("sectrim: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; linking the objects untouched\n"), std::string::npos) << r.err;
    std::vector<tool_call> all = calls();
    ASSERT_FALSE(all.empty());
    EXPECT_NE(all.back().name.find("ld"), std::string::npos);
    EXPECT_EQ(all.back().args, (args_t{"-o", "p.exe", "a.o", "b.o"}));
    expect_objects_unchanged(inputs);
    expect_only(inputs);
  }

  program_result link(std::map<std::string, std::string> env = {}, program_options extra = {},
                      const std::string& name = "ld.exe", const args_t& options = {}) {
    env["FAKE_LOG"] = log;
    if (!env.count("SECTRIM_JOBS")) env["SECTRIM_JOBS"] = "1";
    extra.cwd = work;
    extra.path_prefix = bin;
    extra.env = env;
    args_t argv{bin + "/" + name, "-o", "p.exe", "a.o", "b.o"};
    argv.insert(argv.end(), options.begin(), options.end());
    return run_program(argv, extra);
  }
};

TEST_F(sectrim_fallback, GoodObjectsAreTrimmed) {
  good_objects();
  program_result r = link();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(call_names(), (args_t{"ld-real"}));
  EXPECT_EQ(calls().back().args, (args_t{"-o", "p.exe", "p.exe.-trim/a.o"}));
}

// An object that cannot be read whole as a COFF object: the linker says
// what it thinks of it.
TEST_F(sectrim_fallback, ObjectsThatCannotBeRead) {
  good_objects();
  std::string a = made["a.o"];
  const std::pair<std::string, std::string> cases[] = {
      {a.substr(0, a.size() / 2), "a.o cannot be read as a COFF object"},
      {"\x7f" "ELF\x02\x01\x01" + std::string(60, '\0'), "a.o cannot be read as a COFF object"},
  };
  for (const auto& [bytes, reason] : cases) {
    fs::remove_all(log);
    fs::create_directories(log);
    write_file(work + "/a.o", bytes);
    made["a.o"] = bytes;
    program_result r = link({{"FAKE_EXIT_ld", "1"}});
    SCOPED_TRACE(reason);
    expect_untouched(r, reason, 1);
    EXPECT_EQ(call_names(), (args_t{"ld-real"}));
  }
}

// A full disk cuts a copy short: no copy is linked, none is left.
TEST_F(sectrim_fallback, CopyThatCannotBeWritten) {
  both_stripped();
  program_options limited;
  limited.file_size_limit = 100;
  program_result r = link({{"FAKE_EXIT_ld", "2"}}, limited);
  expect_untouched(r, "could not write the copy p.exe.-trim/a.o", 2);
  EXPECT_EQ(call_names(), (args_t{"ld-real"}));
}

// An exception from deep inside a stage (an allocation that fails on a
// worker thread) ends like every other doubt: the copies, the
// copiers' message files and response files go, the objects are linked
// untouched, the linker's status is passed on.
TEST_F(sectrim_fallback, ExceptionsLinkTheObjectsUntouched) {
  both_stripped();
  for (const char* stage : {"analysis", "copies"}) {
    fs::remove_all(log);
    fs::create_directories(log);
    program_result r = link({{"SECTRIM_TEST_FAULT", stage}, {"SECTRIM_JOBS", "2"}, {"FAKE_EXIT_ld", "4"}});
    SCOPED_TRACE(stage);
    expect_untouched(r, "sectrim: out of memory; linking the objects untouched", 4);
    EXPECT_EQ(call_names(), (args_t{"ld-real"}));
  }
}

// An input that bears the name a response file would have is no reason to
// refuse the link: no response file is needed for a short command.
TEST_F(sectrim_fallback, InputNamedLikeTheResponseFile) {
  good_objects();
  objects({{"p.exe.-rsp", "\t.data\n\t.long 7\n"}});
  program_result r = run("ld.exe", {"-o", "p.exe", "a.o", "b.o", "p.exe.-rsp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(call_names(), (args_t{"ld-real"}));
  EXPECT_EQ(calls().back().args, (args_t{"-o", "p.exe", "p.exe.-trim/a.o", "p.exe.-rsp"}));
  expect_objects_unchanged({"p.exe.-rsp"});
  expect_only({"a.o", "b.o", "p.exe.-rsp"});
}

// --rems takes out a section that a kept one still refers to: the copy
// would point elsewhere, so none is made.
TEST_F(sectrim_fallback, RemovalThatAKeptSectionNeeds) {
  objects({{"a.o", item(".text$main", "_main", {"_helper"}) + item(".text$helper", "_helper")},
           {"b.o", item(".text$other", "_other")}});
  program_result r = link({{"FAKE_EXIT_ld", "1"}}, {}, "ld.exe", {"--rems", "helper"});
  expect_untouched(r, "could not write a copy of a.o: section .text$main refers to .text$helper, which goes", 1);
}

// ld -r main.o lib.o -o lib.o: the linker's own check must speak.
TEST_F(sectrim_fallback, OutputThatIsAnInput) {
  objects({{"main.o", item(".text$main", "_main") + item(".text$x", "_x")}, {"lib.o", item(".text$y", "_y")}});
  const args_t forms[] = {{"-r", "main.o", "lib.o", "-o", "lib.o"}, {"-r", "main.o", "lib.o", "-o", "./lib.o"}};
  for (const args_t& args : forms) {
    fs::remove_all(log);
    fs::create_directories(log);
    program_result r = run("ld.exe", args, {{"FAKE_EXIT_ld", "1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("sectrim: the output " + args.back() + " is also an input; linking the objects untouched"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(call_names(), args_t{"ld-real"});
    EXPECT_EQ(calls()[0].args, args);
    expect_objects_unchanged({"main.o", "lib.o"});
    expect_only({"main.o", "lib.o"});
  }
}

// A link planted at a temporary name is removed, never written through; a
// folder there is left alone for the next free name.
// Names that something holds are never the run's folder, nor cleared: a
// link at the folder's name, a folder of someone's there, stay as they are
// and the run takes the next name. A folder that a killed run of this user
// left goes, and its name is taken again.
TEST_F(sectrim_fallback, LinksAtTemporaryNames) {
  good_objects();
  write_file(dir / "victim", "precious");
  fs::create_directories(dir / "victim folder");
  fs::create_symlink(dir / "victim", work + "/p.exe.-trim");
  program_result r = link();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  EXPECT_EQ(calls().back().args, (args_t{"-o", "p.exe", "p.exe.-2-trim/a.o"}));
  EXPECT_EQ(sections_of(calls().back().files[3]), sections_without("a.o", {".text$spare"}));
  EXPECT_TRUE(fs::is_symlink(work + "/p.exe.-trim"));
  EXPECT_FALSE(fs::exists(work + "/p.exe.-2-trim"));
  fs::remove(work + "/p.exe.-trim");
  fs::create_directories(work + "/p.exe.-trim");
  fs::create_directory_symlink(dir / "victim folder", work + "/p.exe.-trim/a.o");
  fs::remove_all(log);
  fs::create_directories(log);
  r = link();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(calls().back().args, (args_t{"-o", "p.exe", "p.exe.-2-trim/a.o"}));
  EXPECT_TRUE(fs::is_empty(dir / "victim folder"));
  EXPECT_TRUE(fs::is_symlink(work + "/p.exe.-trim/a.o"));
  EXPECT_FALSE(fs::exists(work + "/p.exe.-2-trim"));
  fs::remove_all(work + "/p.exe.-trim");

  // What a run killed half way left: its folder, made by a process gone.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  fs::create_directories(work + "/p.exe.-trim/2");
  fs::permissions(work + "/p.exe.-trim", fs::perms::owner_all, fs::perm_options::replace);
  write_file(work + "/p.exe.-trim/.sectrim-run", std::to_string(gone) + "\n");
  write_file(work + "/p.exe.-trim/2/left.o", "half written");
  fs::remove_all(log);
  fs::create_directories(log);
  r = link();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(calls().back().args, (args_t{"-o", "p.exe", "p.exe.-trim/a.o"}));
  EXPECT_FALSE(fs::exists(work + "/p.exe.-trim"));
  expect_only(inputs);
}

// Another user swaps the run's folder for a link to a victim's folder while
// the linker runs: the clean-up after the link removes what the run made,
// where the run made it, and nothing of the victim's.
TEST_F(sectrim_fallback, AFolderSwappedMidLinkTouchesNothingElse) {
  good_objects();
  fs::create_directories(dir / "victim");
  for (const char* name : {"a.o", ".sectrim-run", "kept.txt"}) write_file(dir / "victim" + "/" + name, "the victim's");
  program_result r = link({{"FAKE_MEANWHILE_ld", "mv p.exe.-trim moved && ln -s '" + dir / "victim" + "' p.exe.-trim"}});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* name : {"a.o", ".sectrim-run", "kept.txt"}) EXPECT_EQ(read_file(dir / "victim" + "/" + name), "the victim's");
  EXPECT_TRUE(fs::is_symlink(work + "/p.exe.-trim"));
  EXPECT_TRUE(fs::is_empty(work + "/moved"));
}

// A parallel step of the build changes an input while it is read: cut
// short under the reading (a fault, were it not caught), or written after
// it was read. Either way one line names it, the objects are linked
// untouched, and the linker's status is the run's.
TEST_F(sectrim_fallback, InputsThatChangeWhileTheyAreRead) {
  if (!have_target("i686", "ar")) GTEST_SKIP() << "i686 ar missing";
  struct change_case {
    const char* fault;
    const char* file;
  };
  const change_case cases[] = {{"cut-libraries", "liba.a"}, {"change-objects", "a.o"}};
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.fault);
    good_objects();
    // A member that lies pages beyond where the library is cut.
    objects({{"big.o", item(".text$big", "_big") + "\t.fill 70000, 1, 0\n"}});
    fs::remove(work + "/liba.a");
    ASSERT_EQ(run_program({"i686-w64-mingw32-ar", "rcs", "liba.a", "big.o"}, {work, "", {}, ""}).status, 0);
    fs::remove_all(log);
    fs::create_directories(log);
    const args_t line{"-o", "p.exe", "-u", "_big", "a.o", "liba.a"};
    program_result r = run("ld.exe", line, {{"SECTRIM_TEST_FAULT", c.fault}, {"FAKE_EXIT_ld", "3"}});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, std::string("sectrim: ") + c.file + " changed while it was read; linking the objects untouched\n");
    EXPECT_EQ(call_names(), args_t{"ld-real"});
    EXPECT_EQ(calls().back().args, line);
    args_t left;
    for (const auto& entry : fs::directory_iterator(work)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (args_t{"a.o", "b.o", "big.o", "liba.a"}));
  }
}

// An output name that would read as an option: the copies' names never do.
TEST_F(sectrim_fallback, OutputNamesThatLookLikeOptions) {
  good_objects();
  for (const char* output : {"-Lx.exe", "-dash.exe", "@at.exe"}) {
    SCOPED_TRACE(output);
    fs::remove_all(log);
    fs::create_directories(log);
    program_result r = run("ld.exe", {"-o", output, "a.o", "b.o"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(calls().back().args, (args_t{"-o", output, "./" + std::string(output) + ".-trim/a.o"}));
    EXPECT_EQ(sections_of(calls().back().files[3]), sections_without("a.o", {".text$spare"}));
    expect_only(inputs);
  }
}

// An output folder where no folder can be made: one line names it, and
// the objects are linked untouched.
TEST_F(sectrim_fallback, OutputFolderThatTakesNothing) {
  good_objects();
  fs::create_directories(work + "/ro");
  // Root writes into a folder closed to writing all the same: for root, a
  // file system mounted read-only, where one can be.
  std::string reason = "Permission denied";
  if (geteuid() == 0) {
    if (run_program({"mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", work + "/ro"}).status != 0)
      GTEST_SKIP() << "no file system can be mounted here";
    reason = "Read-only file system";
  } else {
    fs::permissions(work + "/ro", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  }
  program_result r = run("ld.exe", {"-o", "ro/d.exe", "a.o", "b.o"});
  if (geteuid() == 0)
    run_program({"umount", work + "/ro"});
  else
    fs::permissions(work + "/ro", fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(r.err, "sectrim: could not make a folder for the copies in ro: " + reason +
                   "; linking the objects untouched\n");
  EXPECT_EQ(calls().back().args, (args_t{"-o", "ro/d.exe", "a.o", "b.o"}));
}

// lld is started before the analysis and reads its command from a pipe,
// "@/dev/fd/N", when it gets to it: the command the analysis decides on,
// whether the objects are trimmed or untouched. A command that a response
// file would not carry unchanged goes on the command line.
// The fake under lld's own name: sectrim tells the linker by its file.
void install_fake_lld(const std::string& bin) {
  fs::copy_file(FAKE_TOOL_PATH, bin + "/ld.lld", fs::copy_options::overwrite_existing);
}

TEST_F(sectrim_fallback, LldReadsItsCommandFromAPipe) {
  install_fake_lld(bin);
  struct pipe_case {
    const char* what;
    args_t options;       // after "-o p.exe a.o b.o"
    bool spoil;           // a.o cannot be read: linked untouched
    args_t command;       // what lld gets, in the end
    bool piped;
  };
  const pipe_case cases[] = {
      {"trimmed", {"-m", "i386pe"}, false, {"-o", "p.exe", "p.exe.-trim/a.o", "-m", "i386pe"}, true},
      {"untouched", {"-m", "i386pe"}, true, {"-o", "p.exe", "a.o", "b.o", "-m", "i386pe"}, true},
      {"words that need quoting", {"-m", "i386pe", "--image-base", "1 \"'\\\t\n"}, false,
       {"-o", "p.exe", "p.exe.-trim/a.o", "-m", "i386pe", "--image-base", "1 \"'\\\t\n"}, true},
      {"no -m before the response file", {}, false, {"-o", "p.exe", "p.exe.-trim/a.o"}, false},
      {"an empty word", {"-m", "i386pe", "--image-base", ""}, false,
       {"-o", "p.exe", "p.exe.-trim/a.o", "-m", "i386pe", "--image-base", ""}, false},
      {"its own quoting", {"-m", "i386pe", "--rsp-quoting=posix"}, false,
       {"-o", "p.exe", "p.exe.-trim/a.o", "-m", "i386pe", "--rsp-quoting=posix"}, false},
  };
  for (const pipe_case& c : cases) {
    SCOPED_TRACE(c.what);
    good_objects();
    if (c.spoil) write_file(work + "/a.o", "not an object");
    fs::remove_all(log);
    fs::create_directories(log);
    args_t options{"--linker", "ld.lld"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    program_result r = link({}, {}, "ld.exe", options);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(call_names(), args_t{"ld.lld"});
    tool_call lld = calls()[0];
    EXPECT_TRUE(lld.done);
    if (c.piped) {
      ASSERT_EQ(lld.args.size(), 3u);
      EXPECT_EQ((args_t{lld.args[0], lld.args[1]}), (args_t{"-m", "i386pe"}));
      EXPECT_EQ(lld.args[2].rfind("@/dev/fd/", 0), 0u) << lld.args[2];
      EXPECT_EQ(split_response_text(lld.files[3]), c.command);
    } else {
      EXPECT_EQ(lld.args, c.command);
    }
    expect_only(inputs);
  }
}

TEST_F(sectrim_fallback, InterruptsStopTheToolAndRemoveTheCopies) {
  good_objects();
  install_fake_lld(bin);
  // GNU ld is started after the analysis, lld before it.
  const std::pair<const char*, args_t> linkers[] = {{"ld-real", {}}, {"ld.lld", {"--linker", "ld.lld", "-m", "i386pe"}}};
  for (const auto& [linker, linker_options] : linkers)
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    {
      const char* tool = "ld";
      fs::remove_all(log);
      fs::create_directories(log);
      program_options options;
      options.signal = sig;
      // As soon as the slow tool has started.
      std::string started = std::string("-") + linker + ".args";
      options.signal_when = [&] {
        for (const auto& entry : fs::directory_iterator(log))
          if (entry.path().string().find(started) != std::string::npos) return true;
        return false;
      };
      program_result r = link({{std::string("FAKE_SLEEP_") + tool, "20"}}, options, "ld.exe", linker_options);
      SCOPED_TRACE(std::string(linker) + " signal " + std::to_string(sig));
      EXPECT_EQ(r.status, 128 + sig);
      std::vector<tool_call> all = calls();
      ASSERT_FALSE(all.empty());
      EXPECT_FALSE(all.back().done);  // stopped, and waited for
      expect_objects_unchanged(inputs);
      expect_only(inputs);
      // Nothing of the stopped tool goes on after sectrim has ended.
      usleep(100000);
      EXPECT_FALSE(calls().back().done);
      EXPECT_FALSE(fs::exists(work + "/p.exe"));
    }
  }
}

// A trimmed link that fails is never the result: the untouched link is,
// after one line that names the linker's error, and the user sees that
// link's messages alone. A trimmed link that works says what the linker
// said, once. With GNU ld and with lld started ahead alike.
TEST_F(sectrim_fallback, ATrimmedLinkThatFailsIsNeverTheResult) {
  install_fake_lld(bin);
  struct net_case {
    const char* what;
    std::map<std::string, std::string> env;
    int status;
    std::string err_tail;  // after the line of ours, if any
    std::string out;
    bool retried;
  };
  const net_case cases[] = {
      {"the copies refused", {{"FAKE_REFUSE_ld", ".-trim/"}}, 0, "", "", true},
      {"the user's own error", {{"FAKE_EXIT_ld", "3"}, {"FAKE_COMPLAIN_ld", "x: undefined reference to `f'\n"}}, 3,
       "x: undefined reference to `f'\n", "", true},
      {"a good link's warning", {{"FAKE_COMPLAIN_ld", "x: warning: w\n"}, {"FAKE_SAY_ld", "map\n"}}, 0,
       "x: warning: w\n", "map\n", false},
  };
  for (bool lld : {false, true}) {
    for (const net_case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (lld ? " (lld)" : " (GNU ld)"));
      good_objects();
      fs::remove_all(log);
      fs::create_directories(log);
      args_t options = lld ? args_t{"--linker", "ld.lld", "-m", "i386pe"} : args_t{};
      program_result r = link(c.env, {}, "ld.exe", options);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.out);
      std::string tool = lld ? "ld.lld" : "ld-real";
      // The copy is named by what it copies.
      std::string why = c.env.count("FAKE_REFUSE_ld") ? tool + ": error: refused a.o"
                                                      : "x: undefined reference to `f'";
      std::string ours = "sectrim: the trimmed link failed (" + why + "); linking the objects untouched\n";
      EXPECT_EQ(r.err, (c.retried ? ours : "") + c.err_tail);
      std::vector<tool_call> all = calls();
      ASSERT_EQ(all.size(), c.retried ? 2u : 1u);
      if (c.retried) {
        EXPECT_EQ(all.back().args, (lld ? args_t{"-o", "p.exe", "a.o", "b.o", "-m", "i386pe"}
                                        : args_t{"-o", "p.exe", "a.o", "b.o"}));
      }
      expect_objects_unchanged(inputs);
      expect_only(inputs);
    }
  }
}

// A reader that goes away early (`2>&1 | head -1` on a failing link) ends
// the run as the signal would, and a stream closed from the start takes
// nothing: either way the copies go and the linker got them whole.
TEST_F(sectrim_fallback, GoneReadersAndClosedStreamsLeaveNothing) {
  good_objects();
  using sink = program_options::sink;
  struct stream_case {
    const char* what;
    sink out, err;
    const char* report;  // what sectrim writes after the link
  };
  const stream_case cases[] = {
      {"stderr's reader gone", sink::file, sink::gone_reader, "--dsum"},
      {"stdout's reader gone", sink::gone_reader, sink::file, "--ddis"},
      {"stderr closed", sink::file, sink::closed, "--dsum"},
      {"stdout closed", sink::closed, sink::file, "--ddis"},
  };
  for (const stream_case& c : cases) {
    for (const char* linker_status : {"0", "1"}) {
      SCOPED_TRACE(std::string(c.what) + ", linker status " + linker_status);
      fs::remove_all(log);
      fs::create_directories(log);
      program_options options;
      options.out_sink = c.out;
      options.err_sink = c.err;
      program_result r = link({{"FAKE_EXIT_ld", linker_status}}, options, "ld.exe", {c.report});
      bool gone = c.out == sink::gone_reader || c.err == sink::gone_reader;
      EXPECT_EQ(r.status, gone ? 128 + SIGPIPE : std::atoi(linker_status));
      // A trimmed link that fails is followed by the untouched one, unless
      // the line that says so meets a reader gone.
      bool failed = std::string(linker_status) != "0" && c.err != sink::gone_reader;
      ASSERT_EQ(call_names(), failed ? (args_t{"ld-real", "ld-real"}) : args_t{"ld-real"});
      EXPECT_EQ(sections_of(calls()[0].files[3]), sections_without("a.o", {".text$spare"}));
      if (failed) {
        EXPECT_EQ(calls()[1].files[3], made["a.o"]);
      }
      expect_objects_unchanged(inputs);
      expect_only(inputs);
    }
  }
}

TEST_F(sectrim_fallback, ResponseFilesAreExpandedBeforeReading) {
  good_objects();
  write_file(work + "/opts", "--ddis -o 'p.exe' @inner");
  write_file(work + "/inner", "a.o\nb.o\n");
  program_result r = run("ld.exe", {"@opts", "@missing"});
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(call_names(), (args_t{"ld-real"}));
  EXPECT_EQ(calls()[0].args, (args_t{"-o", "p.exe", "p.exe.-trim/a.o", "@missing"}));
  EXPECT_NE(r.out.find("<SECTION>.text$spare</SECTION>"), std::string::npos) << r.out;
}

// More arguments than a command line takes reach the tools through a
// response file of our own, which is gone afterwards.
TEST_F(sectrim_fallback, LongCommandLinesGoThroughResponseFiles) {
  args_t names;
  objects({{"one.o", item(".text$main", "_main")}});
  std::string folder = "objects with a rather long folder name";
  fs::create_directories(work + "/" + folder);
  for (int i = 0; i < 16000; ++i) {
    names.push_back(folder + "/object number " + std::to_string(i) + ".o");
    fs::create_hard_link(work + "/one.o", work + "/" + names.back());
  }
  // An input has the first name a response file would get: it gets another.
  write_file(work + "/p.exe.-rsp", made["one.o"]);
  args_t args{"-o", "p.exe", "p.exe.-rsp"};
  args.insert(args.end(), names.begin(), names.end());
  program_result r = run("ld.exe", args);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(call_names(), (args_t{"ld-real"}));
  ASSERT_EQ(calls()[0].args.size(), 1u);
  EXPECT_EQ(calls()[0].args[0], "@p.exe.-2-rsp");
  EXPECT_EQ(read_file(work + "/p.exe.-rsp"), made["one.o"]);
  EXPECT_EQ(split_response_text(calls()[0].files[1]), args);
  EXPECT_FALSE(fs::exists(work + "/p.exe.-2-rsp"));
}

// Copies are written side by side; each comes whole, in the objects' order
// on the linker's command line.
TEST_F(sectrim_fallback, CopiesWrittenSideBySide) {
  args_t names;
  std::vector<std::pair<std::string, std::string>> sources;
  for (int i = 0; i < 12; ++i) {
    names.push_back("m" + std::to_string(i) + ".o");
    std::string n = std::to_string(i);
    sources.push_back({names.back(), "\t.text\n\t.long _f" + n + "\n" + item(".text$spare" + n, "_spare" + n) +
                                         item(".text$f" + n, "_f" + n)});
  }
  objects(sources);
  args_t args{"-o", "p.exe"};
  args.insert(args.end(), names.begin(), names.end());
  program_result r = run("ld.exe", args, {{"SECTRIM_JOBS", "4"}});
  EXPECT_EQ(r.err, "");
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 1u);
  args_t linked{"-o", "p.exe"};
  for (const std::string& name : names) linked.push_back("p.exe.-trim/" + name);
  EXPECT_EQ(all[0].args, linked);
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(sections_of(all[0].files[i + 3]), sections_without(names[i], {".text$spare" + std::to_string(i)}));
  expect_only(names);
}

// Paths with both kinds of separator, as Windows tools accept them.
TEST_F(sectrim_fallback, BackslashBeforeALaterSlash) {
  std::string path = "a\\b/lib.o";
  objects({{path, item(".text$main", "_main") + item(".text$spare", "_spare")}});
  program_result r = run("ld.exe", {"-o", "p.exe", path});
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(call_names(), (args_t{"ld-real"}));
  EXPECT_EQ(calls()[0].args, (args_t{"-o", "p.exe", "p.exe.-trim/lib.o"}));
  EXPECT_EQ(sections_of(calls()[0].files[3]), sections_without(path, {".text$spare"}));
}

}  // namespace
