/*
 * Starts tools with posix_spawnp and turns their wait status into one number. run_tool and
 * tool_pipe::start each describe the child's descriptors in file actions and pass them to the
 * shared spawn. run_tool then waits at once, while a pipe keeps the pid until finish, so its order
 * is start, write to the stream, finish.
 */
#include "common/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const char* const MSG_NOT_STARTED = "ERROR: could not start %s: %s\n";
const char* const MSG_NO_STDOUT = "ERROR: could not open %s for the output of %s: %s\n";

// The pointers borrow the strings' own buffers, so argv must stay unchanged while the result is in
// use.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handler that ran during the wait only interrupts it, so EINTR tries again.
    if (errno != EINTR) return TOOL_NOT_STARTED;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A tool killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Starts argv with the given file actions; returns the pid or -1 after a message.
pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  std::vector<char*> args = c_argv(argv);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. argv needs at least one element, the
  // tool's name.
  int err = posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
  if (err != 0) {
    std::fprintf(stderr, MSG_NOT_STARTED, argv[0].c_str(), std::strerror(err));
    return -1;
  }
  return pid;
}

}  // namespace

int run_tool(const std::vector<std::string>& argv, const std::string* stdout_path) {
  // Output still in our buffers goes out first, or it could appear after the tool's own.
  std::fflush(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int out_fd = -1;
  if (stdout_path) {
    // O_CLOEXEC keeps this descriptor out of the tool; the copy that dup2 makes on standard output
    // stays open there.
    out_fd = open(stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out_fd < 0) {
      std::fprintf(stderr, MSG_NO_STDOUT, stdout_path->c_str(), argv[0].c_str(),
                   std::strerror(errno));
      posix_spawn_file_actions_destroy(&actions);
      return TOOL_NOT_STARTED;
    }
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  }
  pid_t pid = spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd >= 0) close(out_fd);
  return pid < 0 ? TOOL_NOT_STARTED : wait_for(pid);
}

tool_pipe::~tool_pipe() {
  if (stream_ || pid_ >= 0) finish();
}

bool tool_pipe::start(const std::vector<std::string>& argv) {
  std::fflush(nullptr);
  int fds[2];
  // If the tool inherited the write end, it would hold its own input open and never see the end of
  // it.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, MSG_NOT_STARTED, argv[0].c_str(), std::strerror(errno));
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  // Spawning comes before SIGPIPE is ignored below, because an ignored signal stays ignored across
  // exec.
  pid_t pid = spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // With our read end closed, writing after the tool has gone fails instead of filling a pipe that
  // nobody reads.
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    return false;
  }
  // A tool that stops reading early must not kill us with SIGPIPE; the write
  // error shows on the stream instead and the tool's status tells the rest.
  std::signal(SIGPIPE, SIG_IGN);
  // Stored before fdopen can fail, so that finish or the destructor still waits for the started
  // tool.
  pid_ = pid;
  stream_ = fdopen(fds[1], "w");
  if (!stream_) {
    close(fds[1]);
    std::fprintf(stderr, MSG_NOT_STARTED, argv[0].c_str(), std::strerror(errno));
  }
  return stream_ != nullptr;
}

int tool_pipe::finish() {
  // Closing must come before waiting: a tool that reads to the end of its input would otherwise
  // wait for us while we wait for it.
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (pid_ < 0) return TOOL_NOT_STARTED;
  int status = wait_for(static_cast<pid_t>(pid_));
  // Forgetting the pid keeps the destructor from waiting again; a second finish gives
  // TOOL_NOT_STARTED.
  pid_ = -1;
  return status;
}
