// The link stage against a runner that starts no process: what the linker
// is asked, under which name, and how what it says comes back.
#include "sectrim/driver/link.h"

#include <gtest/gtest.h>

#include "sectrim/driver/pipeline.h"

namespace {

using names = std::vector<std::string>;

struct fake_runner : tool_runner {
  struct call {
    names argv;
    std::string shown_name;
    bool hold = false;
  };
  std::vector<call> runs;
  std::vector<names> heads;  // of the tools started ahead
  names rest;                // what a tool started ahead was handed
  tool_status status{tool_status::how::exited, 0};
  tool_said says{"out\n", "err\n"};
  bool meanwhile_called = false;

  struct ahead : started_tool {
    fake_runner& runner;
    explicit ahead(fake_runner& r) : runner(r) {}
    tool_status finish(const names& rest, tool_said& said, const std::function<void()>& meanwhile) override {
      runner.rest = rest;
      said = runner.says;
      if (meanwhile) meanwhile();
      return runner.status;
    }
  };

  std::unique_ptr<started_tool> start_ahead(const names& head, const tool_run& how) override {
    heads.push_back(head);
    runs.push_back({head, how.shown_name, how.hold});
    return std::make_unique<ahead>(*this);
  }
  tool_status run(const names& argv, const tool_run& how, tool_said* said) override {
    runs.push_back({argv, how.shown_name, how.hold});
    if (how.meanwhile) how.meanwhile();
    if (how.hold && said) *said = says;
    return status;
  }
  bool capture(const names& argv, std::string& out) override {
    runs.push_back({argv, "", true});
    out = "SEARCH_DIR(\"=/usr/x86_64-w64-mingw32/lib\"); SEARCH_DIR(\"/opt/lib\");";
    return true;
  }
};

// The untouched link: the linker gets the command as given, its output held
// or not as asked; what it says comes back to be passed on.
TEST(Link, TheUntouchedLinkRunsTheCommandAsGiven) {
  names args{"-m", "i386pep", "-o", "out.exe", "a.o", "-lkernel32", "--linker", "x86_64-w64-mingw32-ld"};
  std::unique_ptr<sectrim_command_line> cmd = read_command_line("ld", args);
  analysis run(cmd->object_list, cmd->removal_list);
  fake_runner tools;
  for (bool hold : {false, true}) {
    tools.runs.clear();
    tool_said said;
    bool called = false;
    tool_status status = run_link(*cmd, run, link_plan{}, tools, hold, said, nullptr, [&] { called = true; });
    EXPECT_TRUE(status.ok());
    EXPECT_TRUE(called);
    ASSERT_EQ(tools.runs.size(), 1u);
    EXPECT_EQ(tools.runs[0].argv, (names{"x86_64-w64-mingw32-ld", "-m", "i386pep", "-o", "out.exe", "a.o", "-lkernel32"}));
    EXPECT_EQ(tools.runs[0].hold, hold);
    EXPECT_EQ(said.err, hold ? "err\n" : "");
  }
}

// The link by a plan: a stripped object goes as its copy, a dropped one not
// at all, one under a second name by that name; the linker's messages name
// the originals again. The empty plan is the link as given.
TEST(Link, ThePlanNamesWhatTheLinkerReads) {
  names args{"-o", "out.exe", "a.o", "b.o", "c.o", "--linker", "ld-real"};
  std::unique_ptr<sectrim_command_line> cmd = read_command_line("ld", args);
  analysis run(cmd->object_list, cmd->removal_list);
  ASSERT_EQ(run.objects.size(), 3u);
  link_plan plan;
  EXPECT_FALSE(plan.links_copies(run.objects));
  plan.objects.resize(3);
  EXPECT_FALSE(plan.links_copies(run.objects));
  plan.objects[0].state = object_state::stripped;
  plan.objects[1].state = object_state::dropped;
  EXPECT_TRUE(plan.links_copies(run.objects));  // b.o is left out
  plan.object_paths[run.objects[0]] = "out.exe.-trim/a.o";
  plan.object_paths[run.objects[2]] = "out.exe.-trim/i1/c.o";
  EXPECT_EQ(link_command(*cmd, run, plan), (names{"ld-real", "-o", "out.exe", "out.exe.-trim/a.o", "out.exe.-trim/i1/c.o"}));
  EXPECT_EQ(link_command(*cmd, run, link_plan{}), (names{"ld-real", "-o", "out.exe", "a.o", "b.o", "c.o"}));
  copy_names copies = names_of_copies(plan);
  EXPECT_EQ(with_original_names("out.exe.-trim/i1/c.o: x\nout.exe.-trim/a.o: y", copies), "c.o: x\na.o: y");
}

// lld is started with "-m EMULATION" alone, its messages held back; the rest
// of the command reaches it through finish, and a failure's status comes
// back as it was.
TEST(Link, LldStartedAheadGetsTheRestOfItsCommand) {
  names args{"-m", "i386pep", "-o", "out.exe", "a.o", "--linker", "ld.lld"};
  std::unique_ptr<sectrim_command_line> cmd = read_command_line("ld", args);
  cmd->link.flavor = linker_flavor_of(cmd->linker_name);
  ASSERT_EQ(cmd->link.flavor, linker_flavor::lld);
  analysis run(cmd->object_list, cmd->removal_list);
  fake_runner tools;
  tools.status = tool_status{tool_status::how::exited, 3};
  std::unique_ptr<started_tool> started = start_linker_ahead(*cmd, tools);
  ASSERT_NE(started, nullptr);
  ASSERT_EQ(tools.heads.size(), 1u);
  EXPECT_EQ(tools.heads[0], (names{"ld.lld", "-m", "i386pep"}));
  EXPECT_TRUE(tools.runs[0].hold);
  tool_said said;
  bool called = false;
  tool_status status = run_link(*cmd, run, link_plan{}, tools, true, said, std::move(started), [&] { called = true; });
  EXPECT_EQ(status.exit_status(), 3);
  EXPECT_TRUE(called);
  EXPECT_EQ(tools.rest, (names{"-m", "i386pep", "-o", "out.exe", "a.o"}));
  EXPECT_EQ(said.out, "out\n");
  // GNU ld is never started ahead.
  std::unique_ptr<sectrim_command_line> bfd = read_command_line("ld", {"-m", "i386pep", "a.o"});
  EXPECT_EQ(start_linker_ahead(*bfd, tools), nullptr);
}

// What the linker says of a copy names what it copies, the longest copy's
// name first, so that no name is cut out of another's.
TEST(Link, CopiesAreNamedByWhatTheyCopy) {
  copy_names names_of{{"out.exe.-trim/s1/a.o", "src/a.o"}, {"out.exe.-trim/s1/ab.o", "src/ab.o"}};
  std::sort(names_of.begin(), names_of.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  EXPECT_EQ(with_original_names("out.exe.-trim/s1/ab.o: x\nout.exe.-trim/s1/a.o: y\n", names_of), "src/ab.o: x\nsrc/a.o: y\n");
  tool_said said{"", "ld: warning: a\nld: error: b\nc\n"};
  EXPECT_EQ(first_error_line(said, tool_status{tool_status::how::exited, 1}), "ld: error: b");
}

}  // namespace
