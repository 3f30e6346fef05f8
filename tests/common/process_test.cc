/*
 * Checks the int results of running a tool to its end and of feeding one through a pipe. A tool's
 * own exit status comes back as it is, a signal as 128 plus its number, and a failure before the
 * start as TOOL_NOT_STARTED with an ERROR line on standard error.
 */
#include "common/process.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(RunTool, ArgumentsReachTheToolExactlyAndStatusComesBack) {
  temp_dir dir;
  // Given as the second argument of run_tool, this path receives the tool's standard output.
  std::string out = dir / "out";
  // printf repeats its format for every argument: one per line, untouched.
  EXPECT_EQ(run_tool({"printf", "%s\\n", "a b", "c;d", "$HOME", "*", ">x", "'q\""}, &out), 0);
  EXPECT_EQ(read_file(out), "a b\nc;d\n$HOME\n*\n>x\n'q\"\n");
  EXPECT_EQ(run_tool({"sh", "-c", "exit 7"}), 7);
  EXPECT_EQ(run_tool({"sh", "-c", "kill -9 $$"}), 128 + 9);
}

TEST(RunTool, ToolThatCannotBeStarted) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_tool({"no-such-tool-anywhere"}), TOOL_NOT_STARTED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: could not start no-such-tool-anywhere"),
            std::string::npos);
}

TEST(RunTool, OutputFileThatCannotBeOpened) {
  std::string out = "/nonexistent-dir/out";
  testing::internal::CaptureStderr();
  // The tool itself exists, so the result can come only from the output file, whose folder is
  // missing.
  EXPECT_EQ(run_tool({"true"}, &out), TOOL_NOT_STARTED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: could not open /nonexistent-dir/out"),
            std::string::npos);
}

TEST(ToolPipe, FeedsStandardInputAndWaits) {
  temp_dir dir;
  std::string out = dir / "out";
  tool_pipe pipe;
  ASSERT_TRUE(pipe.start({"sh", "-c", "cat > \"$0\"; exit 3", out}));
  std::fputs("line one\nline two\n", pipe.stream());
  // cat runs until its input ends, so finish has to close the stream before it waits, and then
  // hands back the script's 3.
  EXPECT_EQ(pipe.finish(), 3);
  EXPECT_EQ(read_file(out), "line one\nline two\n");
}

TEST(ToolPipe, ToolThatStopsReadingEarlyDoesNotKillTheWriter) {
  tool_pipe pipe;
  ASSERT_TRUE(pipe.start({"sh", "-c", "exit 5"}));
  std::string chunk(1 << 16, 'x');
  // Writes 4 MiB to a tool that reads nothing; the broken pipe must neither end this process nor
  // hide the exit status.
  for (int i = 0; i < 64; ++i) std::fputs(chunk.c_str(), pipe.stream());
  EXPECT_EQ(pipe.finish(), 5);
}

}  // namespace
