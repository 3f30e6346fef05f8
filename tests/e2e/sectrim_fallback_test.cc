// Whenever sectrim cannot vouch for its analysis or its copies, the objects
// are linked untouched, one line says why, and the linker's status is the
// exit status. Each case once made a corrupt program pass for a good link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "common/response_file.h"
#include "tests/e2e/sectrim_fixture.h"

namespace {

struct sectrim_fallback : sectrim_e2e {
  const args_t inputs{"a.o", "b.o"};
  // a.o: main reaches helper; spare reaches nothing. b.o: nothing reached.
  const std::string good_dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$spare") +
                                table_line(2, ".text$helper") + block(".text$main", {"_helper"}) +
                                object_head("b.o") + table_line(0, ".text$unused") + "\n";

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
                      const std::string& name = "ld.exe") {
    env["FAKE_LOG"] = log;
    if (!env.count("FAKE_DUMP")) env["FAKE_DUMP"] = dir / "dump";
    if (!env.count("SECTRIM_JOBS")) env["SECTRIM_JOBS"] = "1";
    extra.cwd = work;
    extra.path_prefix = bin;
    extra.env = env;
    return run_program({bin + "/" + name, "-o", "p.exe", "a.o", "b.o"}, extra);
  }
};

TEST_F(sectrim_fallback, TheGoodDumpIsTrimmed) {
  objects(inputs, good_dump);
  program_result r = link();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(call_names(), (args_t{"objdump", "objcopy", "ld-real"}));
  EXPECT_EQ(calls().back().args, (args_t{"-o", "p.exe", "p.exe.-a.o"}));
}

TEST_F(sectrim_fallback, DumpToolThatFails) {
  objects(inputs, good_dump);
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"FAKE_EXIT_objdump", "1"}}, "objdump failed (exit status 1)"},
      {{{"FAKE_SIGNAL_objdump", "9"}}, "objdump failed (signal 9)"},
  };
  for (const auto& [env, reason] : cases) {
    fs::remove_all(log);
    fs::create_directories(log);
    std::map<std::string, std::string> with_status = env;
    with_status["FAKE_EXIT_ld"] = "3";
    program_result r = link(with_status);
    SCOPED_TRACE(reason);
    expect_untouched(r, reason, 3);
    EXPECT_EQ(call_names(), (args_t{"objdump", "ld-real"}));
  }
  fs::remove_all(log);
  fs::create_directories(log);
  fs::remove(bin + "/x86_64-pc-mingw32-objdump");
  program_result r = link({}, {}, "x86_64-pc-mingw32-sectrim");
  EXPECT_EQ(r.err.rfind("sectrim: could not start x86_64-pc-mingw32-objdump: ", 0), 0u) << r.err;
  r.err = r.err.substr(r.err.find('\n') + 1);
  expect_untouched(r, "x86_64-pc-mingw32-objdump could not be started");
}

// A full disk cuts the dump short while the dump tool still succeeds.
TEST_F(sectrim_fallback, DumpThatCannotBeWrittenWhole) {
  std::string dump = object_head("a.o");
  for (int i = 0; i < 100; ++i) dump += table_line(i, ".text$f" + std::to_string(i));
  dump += object_head("b.o") + table_line(0, ".text$main") + "\n";
  objects(inputs, dump);
  program_options limited;
  limited.file_size_limit = 4096;
  program_result r = link({}, limited);
  expect_untouched(r, "could not write the dump file p.exe.-: File too large");
}

TEST_F(sectrim_fallback, DumpThatCannotBeFollowed) {
  const std::pair<std::string, std::string> cases[] = {
      {object_head("a.o") + table_line(0, ".text$main") + "\n", "expected the part of b.o"},
      {object_head("b.o") + table_line(0, ".text$main") + object_head("a.o") + "\n", "expected the part of a.o"},
      {object_head("a.o") + table_line(0, ".text$") + std::string(1, '\0') + "x" + table_line(1, ".text$main") +
           object_head("b.o") + "\n",
       "zero byte"},
      {object_head("a.o") + table_line(0, ".text$main") + "RELOCATION RECORDS FOR .text:\n" + object_head("b.o"),
       "at line 8"},
  };
  for (const auto& [dump, reason] : cases) {
    fs::remove_all(log);
    fs::create_directories(log);
    objects(inputs, dump);
    program_result r = link();
    SCOPED_TRACE(reason);
    expect_untouched(r, reason);
    EXPECT_EQ(call_names(), (args_t{"objdump", "ld-real"}));
  }
}

TEST_F(sectrim_fallback, CopierThatFails) {
  // b.o now has a used section too, so both are stripped.
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$spare") +
                     block(".text$main", {"_used"}) + object_head("b.o") + table_line(0, ".text$used") +
                     table_line(1, ".text$unused") + "\n";
  objects(inputs, dump);
  // A copy that an interrupted run left behind must never be linked.
  write_file(work + "/p.exe.-b.o", "stale copy");
  program_result r = link({{"FAKE_OBJCOPY_FAIL_FOR", "b.o"}, {"FAKE_EXIT_ld", "2"}});
  expect_untouched(r, "objcopy failed for b.o (exit status 1)", 2);
  EXPECT_EQ(call_names(), (args_t{"objdump", "objcopy", "objcopy", "ld-real"}));

  fs::remove_all(log);
  fs::create_directories(log);
  r = link({{"FAKE_OBJCOPY_FAIL", "1"}});
  expect_untouched(r, "objcopy wrote no copy of a.o");
}

// An exception from deep inside a stage (an allocation that fails on a
// worker thread) ends like every other doubt: the dump, the copies, the
// copiers' message files and response files go, the objects are linked
// untouched, the linker's status is passed on.
TEST_F(sectrim_fallback, ExceptionsLinkTheObjectsUntouched) {
  std::string dump = object_head("a.o") + table_line(0, ".text$main") + table_line(1, ".text$spare") +
                     block(".text$main", {"_used"}) + object_head("b.o") + table_line(0, ".text$used") +
                     table_line(1, ".text$unused") + "\n";
  objects(inputs, dump);
  for (const char* stage : {"analysis", "copies"}) {
    fs::remove_all(log);
    fs::create_directories(log);
    program_result r = link({{"SECTRIM_TEST_FAULT", stage}, {"SECTRIM_JOBS", "2"}, {"FAKE_EXIT_ld", "4"}});
    SCOPED_TRACE(stage);
    expect_untouched(r, "sectrim: out of memory; linking the objects untouched", 4);
    if (std::string(stage) == "copies") {
      EXPECT_EQ(call_names(), (args_t{"objdump", "objcopy", "objcopy", "ld-real"}));
    } else {
      EXPECT_EQ(call_names(), (args_t{"objdump", "ld-real"}));
    }
  }
}

// An input that bears the name a response file would have is no reason to
// refuse the link: no response file is needed for a short command.
TEST_F(sectrim_fallback, InputNamedLikeTheResponseFile) {
  objects(inputs, good_dump);
  write_file(work + "/p.exe.-rsp", "a linker script");
  program_result r = run("ld.exe", {"-o", "p.exe", "a.o", "b.o", "p.exe.-rsp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(call_names(), (args_t{"objdump", "objcopy", "ld-real"}));
  EXPECT_EQ(calls().back().args, (args_t{"-o", "p.exe", "p.exe.-a.o", "p.exe.-rsp"}));
  EXPECT_EQ(read_file(work + "/p.exe.-rsp"), "a linker script");
  expect_only({"a.o", "b.o", "p.exe.-rsp"});
}

// ld -r main.o lib.o -o lib.o: the linker's own check must speak.
TEST_F(sectrim_fallback, OutputThatIsAnInput) {
  objects({"main.o", "lib.o"}, object_head("main.o") + table_line(0, ".text$x") + object_head("lib.o") + "\n");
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

// A link planted at a temporary name is removed, never written through.
TEST_F(sectrim_fallback, LinksAtTemporaryNames) {
  objects(inputs, good_dump);
  write_file(dir / "victim", "precious");
  for (const char* name : {"p.exe.-", "p.exe.-a.o"}) fs::create_symlink(dir / "victim", work + "/" + name);
  program_result r = link();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  EXPECT_EQ(calls().back().args, (args_t{"-o", "p.exe", "p.exe.-a.o"}));
  EXPECT_EQ(calls().back().files[3], "stripped:object a.o");
  expect_only(inputs);
}

TEST_F(sectrim_fallback, InterruptsStopTheToolAndRemoveTheCopies) {
  objects(inputs, good_dump);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // The dump tool runs while three threads of sectrim wait on it and on
    // each other.
    for (const char* tool : {"objdump", "ld", "objcopy"}) {
      fs::remove_all(log);
      fs::create_directories(log);
      program_options options;
      options.signal = sig;
      // As soon as the slow tool has started.
      std::string started = std::string("-") + (std::string(tool) == "ld" ? "ld-real" : tool) + ".args";
      options.signal_when = [&] {
        for (const auto& entry : fs::directory_iterator(log))
          if (entry.path().string().find(started) != std::string::npos) return true;
        return false;
      };
      program_result r = link({{std::string("FAKE_SLEEP_") + tool, "20"}}, options);
      SCOPED_TRACE(std::string(tool) + " signal " + std::to_string(sig));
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

TEST_F(sectrim_fallback, ResponseFilesAreExpandedBeforeReading) {
  objects(inputs, good_dump);
  write_file(work + "/opts", "--ddis -o 'p.exe' @inner");
  write_file(work + "/inner", "a.o\nb.o\n");
  program_result r = run("ld.exe", {"@opts", "@missing"});
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(call_names(), (args_t{"objdump", "objcopy", "ld-real"}));
  EXPECT_EQ(calls()[0].args, (args_t{"-rh", "a.o", "b.o"}));
  EXPECT_EQ(calls()[2].args, (args_t{"-o", "p.exe", "p.exe.-a.o", "@missing"}));
  EXPECT_NE(r.out.find("<SECTION>.text$spare</SECTION>"), std::string::npos) << r.out;
}

// More arguments than a command line takes reach the tools through a
// response file of our own, which is gone afterwards.
TEST_F(sectrim_fallback, LongCommandLinesGoThroughResponseFiles) {
  args_t names;
  std::string dump;
  for (int i = 0; i < 16000; ++i) {
    std::string name = "objects with a rather long folder name/object number " + std::to_string(i) + ".o";
    names.push_back(name);
    dump += object_head(name) + table_line(0, ".text");
  }
  objects(names, dump + "\n");
  // An input has the first name a response file would get: it gets another.
  write_file(work + "/p.exe.-rsp", "a linker script");
  args_t args{"-o", "p.exe", "p.exe.-rsp"};
  args.insert(args.end(), names.begin(), names.end());
  program_result r = run("ld.exe", args);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(call_names(), (args_t{"objdump", "ld-real"}));
  for (const tool_call& call : calls()) {
    ASSERT_EQ(call.args.size(), 1u);
    EXPECT_EQ(call.args[0], "@p.exe.-2-rsp");
  }
  EXPECT_EQ(read_file(work + "/p.exe.-rsp"), "a linker script");
  args_t dumped = split_response_text(calls()[0].files[1]);
  EXPECT_EQ(dumped.size(), names.size() + 1);
  EXPECT_EQ(dumped[0], "-rh");
  EXPECT_EQ(split_response_text(calls()[1].files[1]), args);
  EXPECT_FALSE(fs::exists(work + "/p.exe.-2-rsp"));
}

// Copiers run side by side; what they say and what becomes of them comes in
// the objects' order all the same.
TEST_F(sectrim_fallback, CopiersRunSideBySide) {
  args_t names;
  std::string dump;
  for (int i = 0; i < 4; ++i) {
    names.push_back("m" + std::to_string(i) + ".o");
    dump += object_head(names.back()) + table_line(0, ".text$spare" + std::to_string(i)) +
            table_line(1, ".text$f" + std::to_string(i)) + block(".text", {"_f" + std::to_string(i)});
  }
  objects(names, dump + "\n");
  args_t args{"-o", "p.exe"};
  args.insert(args.end(), names.begin(), names.end());
  program_result r = run("ld.exe", args, {{"SECTRIM_JOBS", "4"}, {"FAKE_BARRIER_objcopy", "4"}});
  EXPECT_EQ(r.err, "objcopy: m0.o\nobjcopy: m1.o\nobjcopy: m2.o\nobjcopy: m3.o\n");
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 6u);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(all[i].name, "objcopy");
  size_t met = 0;
  for (const auto& entry : fs::directory_iterator(log)) met += entry.path().extension() == ".met";
  EXPECT_EQ(met, 4u);  // all four ran at once
  EXPECT_EQ(all[5].args, (args_t{"-o", "p.exe", "p.exe.-m0.o", "p.exe.-m1.o", "p.exe.-m2.o", "p.exe.-m3.o"}));
  expect_only(names);

  // The first failure in the objects' order is the one reported.
  fs::remove_all(log);
  fs::create_directories(log);
  r = run("ld.exe", args, {{"SECTRIM_JOBS", "3"}, {"FAKE_OBJCOPY_FAIL_FOR", "m2.o"}});
  EXPECT_EQ(r.err, "sectrim: objcopy failed for m2.o (exit status 1); linking the objects untouched\n");
  EXPECT_EQ(calls().back().args, args);
  expect_only(names);
}

// Paths with both kinds of separator, as Windows tools accept them.
TEST_F(sectrim_fallback, BackslashBeforeALaterSlash) {
  std::string path = "a\\b/lib.o";
  std::string dump = object_head(path) + table_line(0, ".text$main") + table_line(1, ".text$spare") + "\n";
  objects({path}, dump);
  program_result r = run("ld.exe", {"-o", "p.exe", path});
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(call_names(), (args_t{"objdump", "objcopy", "ld-real"}));
  EXPECT_EQ(calls()[1].args.back(), "p.exe.-lib.o");
  EXPECT_EQ(calls()[2].args, (args_t{"-o", "p.exe", "p.exe.-lib.o"}));
  EXPECT_EQ(calls()[2].files[3], "stripped:object " + path);
}

}  // namespace
