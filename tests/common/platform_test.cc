#include "common/platform.h"

#include <gtest/gtest.h>
#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#endif
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string output_of(const std::vector<std::string>& argv, tool_status& status) {
  tool_process tool;
  EXPECT_TRUE(tool.start(argv, tool_process::options::output_pipe()));
  std::string out;
  char buffer[7];  // small, so reads come in pieces
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, tool.output())) > 0) out.append(buffer, got);
  EXPECT_FALSE(std::ferror(tool.output()));
  status = tool.wait();
  return out;
}

TEST(RunTool, ArgumentsReachTheToolExactlyAndStatusComesBack) {
  tool_status status;
  // printf repeats its format for every argument: one per line, untouched.
  EXPECT_EQ(output_of({"printf", "%s\\n", "a b", "c;d", "$HOME", "*", ">x", "'q\"", ""}, status),
            "a b\nc;d\n$HOME\n*\n>x\n'q\"\n\n");
  EXPECT_TRUE(status.ok());
  tool_status seven = run_tool({"sh", "-c", "exit 7"});
  EXPECT_EQ(seven.end, tool_status::how::exited);
  EXPECT_EQ(seven.code, 7u);
  EXPECT_EQ(seven.exit_status(), 7);
  EXPECT_EQ(seven.describe(), "exit status 7");
  // $$ is the shell's own process id, so sh ends itself with signal 9. The status is then 128 + 9
  // = 137, as shells report a signal.
  tool_status killed = run_tool({"sh", "-c", "kill -9 $$"});
  EXPECT_EQ(killed.end, tool_status::how::signaled);
  EXPECT_EQ(killed.exit_status(), 128 + 9);
  EXPECT_FALSE(killed.ok());
}

TEST(RunTool, ToolThatCannotBeStarted) {
  // Capturing has to begin before the run, because the message is written to standard error during
  // it.
  testing::internal::CaptureStderr();
  tool_status status = run_tool({"no-such-tool-anywhere"});
  EXPECT_EQ(status.end, tool_status::how::not_started);
  EXPECT_EQ(status.exit_status(), 127);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("could not start no-such-tool-anywhere: "),
            std::string::npos);
}

TEST(ToolProcess, FeedsStandardInputAndWaits) {
  temp_dir dir;
  std::string out = dir / "out";
  tool_process tool;
  ASSERT_TRUE(tool.start({"sh", "-c", "cat > \"$0\"; exit 3", out}, tool_process::options::input_pipe()));
  std::fputs("line one\nline two\n", tool.input());
  EXPECT_EQ(tool.wait().code, 3u);
  EXPECT_EQ(read_file(out), "line one\nline two\n");
}

TEST(ToolProcess, ToolThatStopsReadingEarlyDoesNotKillTheWriter) {
  tool_process tool;
  ASSERT_TRUE(tool.start({"sh", "-c", "exit 5"}, tool_process::options::input_pipe()));
  std::string chunk(1 << 16, 'x');
  for (int i = 0; i < 64; ++i) std::fputs(chunk.c_str(), tool.input());
  EXPECT_EQ(tool.wait().code, 5u);
}

// The tool reads its last argument, "@" and a pipe's path, as a file; what
// it does after that shows whether it ran on.
TEST(ToolProcess, ArgumentsComeThroughAPipeOrNotAtAll) {
  temp_dir dir;
  std::string got = dir / "got", ran = dir / "ran";
  // ${1#@} takes the "@" off the appended argument, leaving the pipe's path for cat. The marker
  // file is written after cat returns, which needs the end of the input and not just some bytes.
  const std::vector<std::string> tool{"sh", "-c", "cat \"${1#@}\" > \"$0\"; echo ran > \"$0.ran\"", got};
  tool_process::options piped;
  piped.arguments_pipe = true;
  {
    tool_process fed;
    ASSERT_TRUE(fed.start(tool, piped));
    // Held back by the reader until it comes.
    usleep(50000);
    EXPECT_FALSE(fs::exists(got + ".ran"));
    EXPECT_TRUE(fed.feed("-o 'a b'\n"));
    EXPECT_TRUE(fed.wait().ok());
    EXPECT_EQ(read_file(got), "-o 'a b'\n");
    EXPECT_TRUE(fs::exists(got + ".ran"));
  }
  // The marker of the first run must go, or the check after the next block would find it.
  fs::remove(got + ".ran");
  {
    // Stopped with half its arguments, or left unwaited: it never acts.
    tool_process stopped;
    ASSERT_TRUE(stopped.start(tool, piped));
    EXPECT_TRUE(stopped.feed("-o p.exe"));
    tool_status status = stopped.stop();
    EXPECT_EQ(status.end, tool_status::how::signaled);
    tool_process dropped;
    ASSERT_TRUE(dropped.start(tool, piped));
    // No wait or stop follows, so the destructor has to end the tool. Closing the pipe alone would
    // not do: cat would see an ordinary end of input and the echo would run.
    EXPECT_TRUE(dropped.feed("-o p.exe"));
  }
  // Gives a tool that was wrongly left running time to write its marker before the check.
  usleep(50000);
  EXPECT_FALSE(fs::exists(got + ".ran"));
  // A tool gone before it read them: the writer is told, and lives on.
  tool_process gone;
  ASSERT_TRUE(gone.start({"sh", "-c", "exit 4"}, piped));
  // 1 MiB is more than a pipe usually takes in without a reader, so the write cannot quietly
  // succeed into its buffer.
  EXPECT_FALSE(gone.feed(std::string(1 << 20, 'x')));
  EXPECT_EQ(gone.wait().code, 4u);
  // A tool that is not there is the caller's to report.
  testing::internal::CaptureStderr();
  tool_process missing;
  EXPECT_FALSE(missing.start({"no-such-tool-anywhere"}, piped));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RunInParallel, EveryTaskRunsOnceAtTheSameTime) {
  // Each task waits until all have begun: they can only end if they run at
  // the same time.
  constexpr unsigned count = 4;
  // Shared by all tasks and therefore atomic; runs needs no lock, as each task touches its own
  // element.
  std::atomic<unsigned> begun{0};
  std::vector<int> runs(count, 0);
  run_in_parallel(count, [&](unsigned i) {
    ++runs[i];
    ++begun;
    while (begun.load() < count) std::this_thread::yield();
  });
  EXPECT_EQ(runs, std::vector<int>(count, 1));
  // With no tasks the call must return without entering the function.
  run_in_parallel(0, [](unsigned) { FAIL(); });
}

TEST(RunInParallel, FirstExceptionInTaskOrderComesBackAfterAllEnded) {
  std::atomic<int> ended{0};
  try {
    run_in_parallel(3, [&](unsigned i) {
      // Counted before the throw, so the failing tasks are included in the 3 expected below.
      ++ended;
      // Tasks 1 and 2 both throw, in whichever order the threads get there; task 1's exception
      // must be the one that arrives.
      if (i > 0) throw std::runtime_error("task " + std::to_string(i));
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 1");
  }
  EXPECT_EQ(ended.load(), 3);
}

// A temporary file is made new under a name that nothing holds: a taken
// name (a file, a link to one) is refused and left as it is, never written
// through nor removed.
TEST(TempFiles, CreatedNewNeverThroughALink) {
  temp_dir dir;
  std::string target = dir / "target", link = dir / "link", old = dir / "old", fresh = dir / "fresh";
  write_file(target, "precious");
  std::filesystem::create_symlink(target, link);
  write_file(old, "someone's");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");

  std::string error;
  for (const std::string& path : {link, old, dir / "dangling"}) {
    EXPECT_EQ(create_temp_file(path, error), nullptr) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_FALSE(claim_temp_path(path, error)) << path;
  }
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_EQ(read_file(old), "someone's");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling"));

  std::FILE* file = create_temp_file(fresh, error);
  ASSERT_NE(file, nullptr) << error;
  std::fputs("new", file);
  std::fclose(file);
  EXPECT_EQ(read_file(fresh), "new");
  remove_temp_file(fresh);
  EXPECT_FALSE(file_exists(fresh));
  // Removing a name the run did not make removes nothing.
  remove_temp_file(old);
  EXPECT_EQ(read_file(old), "someone's");

  // A name that cannot be created gives the reason.
  std::filesystem::create_directories(dir / "a dir");
  EXPECT_EQ(create_temp_file(dir / "a dir", error), nullptr);
  EXPECT_NE(error.find("a dir"), std::string::npos);
  EXPECT_EQ(create_temp_file(dir / "no/such/file", error), nullptr);
}

// A folder of the run's own is reached through itself: whatever another
// user does to its name meanwhile (it renames it, puts a link to another
// folder at its name), what the run makes and removes is in the folder it
// made, and nothing elsewhere is touched.
TEST(TempFiles, TheRunsFolderIsReachedThroughItself) {
  temp_dir dir;
  std::string folder = dir / "out.-trim", victim = dir / "victim", moved = dir / "moved";
  std::filesystem::create_directories(victim);
  write_file(victim + "/a.o", "the victim's");
  std::string error;
  bool taken = true;
  ASSERT_TRUE(create_temp_folder(folder, error, &taken)) << error;
  EXPECT_FALSE(taken);
  ASSERT_TRUE(claim_temp_path(folder + "/b.o", error)) << error;
  std::FILE* first = create_claimed_file(folder + "/b.o", error);
  ASSERT_NE(first, nullptr) << error;
  std::fclose(first);
  // The swap: the run's folder moved away, a link to the victim's folder in
  // its place.
  std::filesystem::rename(folder, moved);
  std::filesystem::create_directory_symlink(victim, folder);
  ASSERT_TRUE(claim_temp_path(folder + "/a.o", error)) << error;
  std::FILE* second = create_claimed_file(folder + "/a.o", error);
  ASSERT_NE(second, nullptr) << error;
  std::fputs("the run's", second);
  std::fclose(second);
  EXPECT_EQ(read_file(moved + "/a.o"), "the run's");
  remove_temp_folder(folder);
  EXPECT_EQ(read_file(victim + "/a.o"), "the victim's");
  // Emptied where it went; its name now is another's, left as it is.
  EXPECT_TRUE(std::filesystem::is_empty(moved));
  EXPECT_TRUE(std::filesystem::is_symlink(folder));
  // A folder of that name stands now (the link): the name is taken.
  EXPECT_FALSE(create_temp_folder(folder, error, &taken));
  EXPECT_TRUE(taken);
  EXPECT_FALSE(remove_stale_temp_folder(folder));
  EXPECT_TRUE(std::filesystem::exists(victim + "/a.o"));
}

// Identity belongs to the file and not to its path or content: a symbolic and a hard link match
// the original, while d holds the same byte and differs. A missing file gives an identity that
// tests false.
TEST(FileIdentity, SameFileUnderAnotherName) {
  temp_dir dir;
  write_file(dir / "a", "x");
  std::filesystem::create_symlink(dir / "a", dir / "b");
  std::filesystem::create_hard_link(dir / "a", dir / "c");
  write_file(dir / "d", "x");
  EXPECT_EQ(identify_file(dir / "a"), identify_file(dir / "b"));
  EXPECT_EQ(identify_file(dir / "a"), identify_file(dir / "c"));
  EXPECT_FALSE(identify_file(dir / "a") == identify_file(dir / "d"));
  EXPECT_FALSE(identify_file(dir / "missing"));
}

TEST(CommandLine, LongCommandsDoNotFit) {
  EXPECT_TRUE(command_line_fits({"ld", "a.o"}));
  // 100,000 arguments of 20 characters are 2,000,000 characters before any separators.
  EXPECT_FALSE(command_line_fits(std::vector<std::string>(100000, std::string(20, 'x'))));
}

}  // namespace

#ifdef __linux__
namespace {

// The processors counted are those the process may run on, not all the
// machine has: a process bound to one (taskset, a container) works alone.
TEST(Processors, CountedFromWhatTheProcessMayUse) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  unsigned bound = processor_count();
  sched_setaffinity(0, sizeof before, &before);
  EXPECT_EQ(bound, 1u);
  EXPECT_LE(processor_count(), static_cast<unsigned>(CPU_COUNT(&before)));
}

}  // namespace
#endif

namespace {

// Tasks with descriptor tables of their own still see what was open before
// they started; what they open and close is theirs; the caller's stay as
// they were, and every task's files are read whole.
TEST(RunInParallel, OwnDescriptorTables) {
  temp_dir dir;
  std::string shared = dir / "shared";
  write_file(shared, "before");
  int before = ::open(shared.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  constexpr unsigned TASKS = 8, FILES = 64;
  for (unsigned t = 0; t < TASKS; ++t)
    for (unsigned f = 0; f < FILES; ++f) write_file(dir / (std::to_string(t) + "-" + std::to_string(f)), std::to_string(t * f));
  std::vector<std::string> seen(TASKS), read(TASKS);
  run_in_parallel(TASKS, [&](unsigned t) {
    char buffer[16] = {};
    ssize_t got = ::pread(before, buffer, sizeof buffer, 0);
    seen[t] = std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    for (unsigned f = 0; f < FILES; ++f) {
      mapped_file file;
      std::string error;
      if (file.open(dir / (std::to_string(t) + "-" + std::to_string(f)), error)) read[t] += std::string(file.bytes()) + ",";
    }
  }, true);
  for (unsigned t = 0; t < TASKS; ++t) {
    EXPECT_EQ(seen[t], "before") << t;
    std::string expected;
    for (unsigned f = 0; f < FILES; ++f) expected += std::to_string(t * f) + ",";
    EXPECT_EQ(read[t], expected) << t;
  }
  char buffer[16] = {};
  EXPECT_EQ(::pread(before, buffer, sizeof buffer, 0), 6);
  ::close(before);
}

}  // namespace
