#include "common/platform.h"

#include "common/program_name.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <poll.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace {

const char* const MSG_NOT_STARTED = "%scould not start %s: %s\n";

// SIGPIPE too: a reader that goes away early (`| head`) must not leave our
// copies behind.
constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// What the interrupt handler must find: the tools that run and the files to
// remove. Both change only while the interrupts are blocked, so the handler
// never sees them half changed.
constexpr size_t MAX_CHILDREN = 256;
volatile pid_t children[MAX_CHILDREN];

// A folder of the run's own, reached through its descriptor: what is made in
// it and removed from it can be nowhere else, whatever happens meanwhile to
// the names on the way to it (another user may rename a folder it lies in,
// or put a link in its place).
struct temp_root {
  std::string path;   // as the run names it
  std::string base;   // its name in the folder it lies in
  int parent = -1;    // that folder's descriptor
  int fd = -1;        // its own
  std::vector<std::string> entries;  // made in it, in order; a folder's name ends with "/"
};
std::vector<temp_root>* temp_roots = nullptr;
std::vector<std::string>* loose_paths = nullptr;  // temporary files outside any such folder

// Blocks the interrupts for its scope; within another's scope on the same
// thread it costs nothing (a batch of many small steps blocks them once).
thread_local int blocked_depth = 0;
class interrupts_blocked {
 public:
  interrupts_blocked() {
    if (blocked_depth++ > 0) {
      pthread_sigmask(SIG_SETMASK, nullptr, &saved_);
      return;
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : INTERRUPTS) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~interrupts_blocked() {
    if (--blocked_depth == 0) sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  const sigset_t& saved() const { return saved_; }

 private:
  sigset_t saved_;
};

// A folder stands in the list with a "/" after its name.
bool is_folder_entry(const std::string& entry) { return !entry.empty() && entry.back() == '/'; }

// Only async-signal-safe calls: the interrupt handler runs these.
void remove_root(const temp_root& root) {
  for (auto it = root.entries.rbegin(); it != root.entries.rend(); ++it)
    unlinkat(root.fd, it->c_str(), is_folder_entry(*it) ? AT_REMOVEDIR : 0);
  // Only while its name still leads to it: a folder that someone put in its
  // place is theirs.
  struct stat ours, named;
  if (fstat(root.fd, &ours) == 0 && fstatat(root.parent, root.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      ours.st_dev == named.st_dev && ours.st_ino == named.st_ino)
    unlinkat(root.parent, root.base.c_str(), AT_REMOVEDIR);
  close(root.fd);
  close(root.parent);
}
void remove_everything() {
  if (temp_roots)
    for (auto it = temp_roots->rbegin(); it != temp_roots->rend(); ++it) remove_root(*it);
  if (loose_paths)
    for (auto it = loose_paths->rbegin(); it != loose_paths->rend(); ++it) unlink(it->c_str());
}

std::vector<temp_root>& roots() {
  if (!temp_roots) temp_roots = new std::vector<temp_root>;
  return *temp_roots;
}
std::vector<std::string>& loose() {
  if (!loose_paths) loose_paths = new std::vector<std::string>;
  return *loose_paths;
}

// The folder of the run's own that `path` lies in, and its name there.
temp_root* root_of(const std::string& path, std::string& relative) {
  for (temp_root& root : roots()) {
    if (path.size() <= root.path.size() + 1 || path.compare(0, root.path.size(), root.path) != 0 ||
        path[root.path.size()] != '/')
      continue;
    relative = path.substr(root.path.size() + 1);
    return &root;
  }
  return nullptr;
}

void add_child(pid_t pid) {
  for (volatile pid_t& slot : children)
    if (slot == 0) {
      slot = pid;
      return;
    }
}

void drop_child(pid_t pid) {
  for (volatile pid_t& slot : children)
    if (slot == pid) slot = 0;
}

void on_interrupt(int sig) {
  int saved_errno = errno;
  for (volatile pid_t& pid : children)
    if (pid > 0) kill(pid, sig);
  for (volatile pid_t& pid : children)
    if (pid > 0)
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  remove_everything();
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  errno = saved_errno;
  _exit(128 + sig);
}

tool_status status_of(int wait_status) {
  tool_status status;
  if (WIFEXITED(wait_status)) {
    status.end = tool_status::how::exited;
    status.code = static_cast<uint32_t>(WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    status.end = tool_status::how::signaled;
    status.code = static_cast<uint32_t>(WTERMSIG(wait_status));
  } else {
    status.end = tool_status::how::exited;
    status.code = 1;
  }
  return status;
}

tool_status wait_pid(pid_t pid) {
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return tool_status{};
  }
  interrupts_blocked blocked;
  drop_child(pid);
  return status_of(wait_status);
}

// What a tool is started with beyond its arguments: descriptors for its
// standard streams (-1: ours), one more open under its own number, and the
// name it sees as argument 0.
struct spawn_setup {
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  int inherited = -1;
  bool report = true;  // a tool that cannot start is reported here
  const std::string* shown_name = nullptr;
};

// Starts argv as `setup` says. Returns the pid, or -1 (after a message if
// `setup.report`).
pid_t spawn(const std::vector<std::string>& argv, const spawn_setup& setup) {
  if (argv.empty() || argv[0].empty()) {
    std::fprintf(stderr, MSG_NOT_STARTED, message_prefix(), "", std::strerror(ENOENT));
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* file = args[0];
  if (setup.shown_name && !setup.shown_name->empty()) args[0] = const_cast<char*>(setup.shown_name->c_str());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.in_fd, STDIN_FILENO);
  if (setup.out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.out_fd, STDOUT_FILENO);
  if (setup.err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.err_fd, STDERR_FILENO);
  int inherited = setup.inherited;
  // Onto itself: the child keeps it open across exec.
  if (inherited >= 0) posix_spawn_file_actions_adddup2(&actions, inherited, inherited);

  std::fflush(nullptr);
  // The interrupt handler must know every child, so no interrupt may come
  // between the start and the record; the child gets the mask we had and
  // the default actions.
  interrupts_blocked blocked;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : INTERRUPTS) sigaddset(&defaults, sig);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &blocked.saved());
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, file, &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    if (setup.report) std::fprintf(stderr, MSG_NOT_STARTED, message_prefix(), argv[0].c_str(), std::strerror(err));
    return -1;
  }
  add_child(pid);
  return pid;
}

// A pipe whose reading end the tool opens by a path, as its own file: the
// system must show descriptors as files.
bool open_arguments_pipe(int ends[2], std::vector<std::string>& argv) {
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  std::string path = "/dev/fd/" + std::to_string(ends[0]);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    close(ends[0]);
    close(ends[1]);
    ends[0] = ends[1] = -1;
    return false;
  }
  argv.push_back("@" + path);
  return true;
}

}  // namespace

// The pipes a tool is started with, as its options ask (the arguments'
// pipe, with the command it leaves in `argv`); none when one fails.
bool open_tool_pipes(const tool_process::options& opts, std::vector<std::string>& argv, int in_pipe[2],
                     int out_pipe[2], int err_pipe[2]) {
  if (opts.arguments_pipe && (opts.stdin_pipe || !open_arguments_pipe(in_pipe, argv))) return false;
  bool want_out = opts.stdout_pipe || opts.capture;
  if ((opts.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) || (want_out && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (opts.capture && pipe2(err_pipe, O_CLOEXEC) != 0)) {
    std::fprintf(stderr, MSG_NOT_STARTED, message_prefix(), argv.empty() ? "" : argv[0].c_str(), std::strerror(errno));
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) close(fd);
    return false;
  }
#ifdef F_SETPIPE_SZ
  // A tool that writes much (the object dumper) then waits less on us, and
  // we on it. Refused beyond the system's limit: the pipe stays as it is.
  if (out_pipe[0] >= 0) fcntl(out_pipe[0], F_SETPIPE_SZ, 1 << 20);
#endif
  return true;
}

bool tool_process::start(const std::vector<std::string>& given, options opts) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  std::vector<std::string> argv = given;
  if (!open_tool_pipes(opts, argv, in_pipe, out_pipe, err_pipe)) return false;
  spawn_setup setup;
  setup.out_fd = out_pipe[1];
  setup.err_fd = err_pipe[1];
  setup.shown_name = &opts.shown_name;
  // The arguments' pipe stays under its own number, not standard input.
  if (opts.arguments_pipe) {
    setup.inherited = in_pipe[0];
    setup.report = false;
  } else {
    setup.in_fd = in_pipe[0];
  }
  pid_t pid = spawn(argv, setup);
  for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]})
    if (fd >= 0) close(fd);
  if (pid < 0) {
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]})
      if (fd >= 0) close(fd);
    return false;
  }
  process_ = pid;
  running_ = true;
  arguments_pipe_ = opts.arguments_pipe;
  if (opts.capture) {
    captured_[0] = out_pipe[0];
    captured_[1] = err_pipe[0];
  } else if (out_pipe[0] >= 0) {
#ifdef F_SETPIPE_SZ
    // A large pipe lets the tool write on while we read: fewer switches.
    fcntl(out_pipe[0], F_SETPIPE_SZ, 1 << 20);
#endif
    output_ = fdopen(out_pipe[0], "rb");
    if (!output_) close(out_pipe[0]);
  }
  if (in_pipe[1] >= 0) {
    // A tool that stops reading early must not kill us with SIGPIPE; the
    // write error shows on the stream instead and the tool's status tells
    // the rest. The arguments are written through feed(), which sees to it.
    if (!opts.arguments_pipe) std::signal(SIGPIPE, SIG_IGN);
    input_ = fdopen(in_pipe[1], "wb");
    if (!input_) close(in_pipe[1]);
  }
  return true;
}

void tool_process::collect(std::string& out, std::string& err) {
  std::string* into[2] = {&out, &err};
  char buffer[65536];
  for (;;) {
    struct pollfd fds[2];
    nfds_t count = 0;
    int which[2];
    for (int k = 0; k < 2; ++k) {
      if (captured_[k] < 0) continue;
      fds[count] = {static_cast<int>(captured_[k]), POLLIN, 0};
      which[count++] = k;
    }
    if (count == 0) return;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      int k = which[i];
      ssize_t got = read(static_cast<int>(captured_[k]), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(static_cast<int>(captured_[k]));
        captured_[k] = -1;
      } else {
        into[k]->append(buffer, static_cast<size_t>(got));
      }
    }
  }
  close_captured();
}

void tool_process::close_captured() {
  for (intptr_t& fd : captured_) {
    if (fd >= 0) close(static_cast<int>(fd));
    fd = -1;
  }
}

tool_status tool_process::wait() {
  close_pipes();
  close_captured();
  if (!running_) return tool_status{};
  running_ = false;
  return wait_pid(static_cast<pid_t>(process_));
}

bool tool_process::feed(std::string_view text) {
  if (!input_ || std::fflush(input_) != 0) return false;
  int fd = fileno(input_);
  // Our SIGPIPE, from a tool gone, is taken back; one sent to us stays.
  sigset_t pipe_signal, saved;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);
  bool gone = false;
  while (!text.empty()) {
    ssize_t wrote = write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      gone = true;
      break;
    }
    text.remove_prefix(static_cast<size_t>(wrote));
  }
  if (gone && errno == EPIPE) {
    struct timespec now = {0, 0};
    sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return !gone;
}

tool_status tool_process::stop() {
  if (running_) kill(static_cast<pid_t>(process_), SIGKILL);
  return wait();
}

tool_status run_tool(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, spawn_setup{});
  return pid < 0 ? tool_status{} : wait_pid(pid);
}

namespace {

// The processors that a quota of the process's control group leaves it, in
// whole ones rounded up; 0 when it sets none.
unsigned quota_processors() {
  // cgroup v2: "<quota> <period>" or "max <period>"; v1: two files.
  long long quota = -1, period = 0;
  if (std::FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
    char text[64] = {};
    if (std::fscanf(f, "%63s %lld", text, &period) == 2 && std::strcmp(text, "max") != 0) quota = std::atoll(text);
    std::fclose(f);
  } else if (std::FILE* q = std::fopen("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "r")) {
    if (std::fscanf(q, "%lld", &quota) != 1) quota = -1;
    std::fclose(q);
    if (std::FILE* p = std::fopen("/sys/fs/cgroup/cpu/cpu.cfs_period_us", "r")) {
      if (std::fscanf(p, "%lld", &period) != 1) period = 0;
      std::fclose(p);
    }
  }
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>((quota + period - 1) / period);
}

}  // namespace

void use_own_descriptor_table() {
#ifdef __linux__
  // A failure leaves the shared table: slower, as correct.
  (void)::unshare(CLONE_FILES);
#endif
}

unsigned processor_count() {
  // Those that the process may run on (taskset, a container's set), then
  // its share of them.
  unsigned count = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  if (count == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  unsigned quota = quota_processors();
  return quota > 0 && quota < count ? quota : count;
}

struct task_threads::state {
  std::vector<std::thread> threads;
};

task_threads::task_threads() : state_(std::make_unique<state>()) {}

task_threads::~task_threads() {
  for (std::thread& thread : state_->threads) thread.join();
}

bool task_threads::start(std::function<void()> body) {
  // A new thread starts with the interrupts blocked, so that the clean-up
  // always runs on the main thread, which owns the temporary files.
  interrupts_blocked blocked;
  try {
    state_->threads.emplace_back(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool command_line_fits(const std::vector<std::string>& argv) {
  // Far below the kernel's limits for the arguments and the environment
  // together, and for one argument alone.
  constexpr size_t LIMIT = 1 << 20;
  size_t total = 0;
  for (const std::string& a : argv) {
    if (a.size() >= 128 * 1024) return false;
    total += a.size() + 1 + sizeof(char*);
  }
  return total < LIMIT;
}

namespace {

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// A folder or file of this user's that no one else may write to.
bool private_to_user(const struct stat& st) { return st.st_uid == geteuid() && (st.st_mode & 022) == 0; }

}  // namespace

std::string user_cache_home() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return cache;
  const char* home = std::getenv("HOME");
  return home && *home == '/' ? std::string(home) + "/.cache" : std::string();
}

std::string make_private_folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0700);
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::string("it cannot be made: ") + std::strerror(errno);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::string("it cannot be read: ") + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is no folder";
  if (st.st_uid != geteuid()) return "it is another user's";
  if ((st.st_mode & 022) != 0) return "others may write into it";
  return {};
}

std::optional<file_stamp> own_program_stamp() {
  struct stat st;
  if (stat("/proc/self/exe", &st) != 0) return std::nullopt;
  return file_stamp{{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                    static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

bool link_kept_file(const std::string& kept, const std::string& to) {
  struct stat st;
  if (lstat(kept.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !private_to_user(st)) return false;
  std::string relative;
  temp_root* root = root_of(to, relative);
  if ((root ? linkat(AT_FDCWD, kept.c_str(), root->fd, relative.c_str(), 0) : link(kept.c_str(), to.c_str())) != 0)
    return false;
  utimensat(AT_FDCWD, kept.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return true;
}

bool link_file(const std::string& path, const std::string& to) {
  // Closed to others whatever the umask, or it would never be taken back.
  return chmod(path.c_str(), 0600) == 0 && link(path.c_str(), to.c_str()) == 0;
}

bool write_new_file(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t at = 0; ok && at < content.size();) {
    ssize_t wrote = write(fd, content.data() + at, content.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) at += static_cast<size_t>(wrote);
  }
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok) unlink(path.c_str());
  return ok;
}

namespace {

bool sync_path(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

}  // namespace

bool sync_file(const std::string& path) { return sync_path(path, O_RDONLY); }
bool sync_folder(const std::string& path) { return sync_path(path, O_RDONLY | O_DIRECTORY); }
bool rename_file(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }
bool remove_file(const std::string& path) { return unlink(path.c_str()) == 0; }

std::optional<uint64_t> free_space(const std::string& folder) {
  struct statvfs st;
  if (statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::vector<kept_file> list_kept_files(const std::string& folder) {
  std::vector<kept_file> files;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return files;
  while (const struct dirent* entry = readdir(dir)) {
    std::string path = folder + "/" + entry->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      files.push_back({path, entry->d_name, static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim)});
  }
  closedir(dir);
  return files;
}

bool name_taken(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::optional<file_id> identify_file(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

namespace {

constexpr int NEW_FILE = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// A folder of this many entries and more is removed by a process of its own.
constexpr size_t SOON_FROM = 32;
constexpr const char* RUN_MARK = ".sectrim-run";  // in a folder of the run's own: the number of the process

// A file of that name made new and opened for writing. O_EXCL refuses any
// name that is taken, a symbolic link included: nothing there is touched.
std::FILE* open_new_file(const std::string& path, std::string& error) {
  std::string relative;
  temp_root* root = root_of(path, relative);
  int fd = root ? openat(root->fd, relative.c_str(), NEW_FILE, 0666) : open(path.c_str(), NEW_FILE, 0666);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "wb");
  if (!file) {
    error = path + ": " + std::strerror(errno);
    close(fd);
    if (root)
      unlinkat(root->fd, relative.c_str(), 0);
    else
      unlink(path.c_str());
  }
  return file;
}

// Forgets the temporary name `path` (in a folder of the run's or not),
// removing what stands there when `remove`.
void forget_name(const std::string& path, bool remove) {
  std::string relative;
  if (temp_root* root = root_of(path, relative)) {
    auto it = std::find(root->entries.rbegin(), root->entries.rend(), relative);
    if (it == root->entries.rend()) return;
    if (remove) unlinkat(root->fd, relative.c_str(), is_folder_entry(relative) ? AT_REMOVEDIR : 0);
    root->entries.erase(std::next(it).base());
    return;
  }
  auto it = std::find(loose().rbegin(), loose().rend(), path);
  if (it == loose().rend()) return;
  if (remove) unlink(path.c_str());
  loose().erase(std::next(it).base());
}

std::string folder_part(const std::string& path, std::string& base) {
  size_t slash = path.find_last_of('/');
  base = slash == std::string::npos ? path : path.substr(slash + 1);
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Removes every entry of the folder open as `fd`, folders with what they
// hold; links are removed, never followed.
void remove_tree(int fd) {
  int listing = dup(fd);
  DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (!dir) {
    if (listing >= 0) close(listing);
    return;
  }
  std::vector<std::pair<std::string, bool>> names;
  while (const struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) names.emplace_back(name, S_ISDIR(st.st_mode));
  }
  closedir(dir);
  for (const auto& [name, folder] : names) {
    if (folder) {
      int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      remove_tree(sub);
      close(sub);
    }
    unlinkat(fd, name.c_str(), folder ? AT_REMOVEDIR : 0);
  }
}

}  // namespace

std::FILE* create_temp_file(const std::string& path, std::string& error) {
  if (!claim_temp_path(path, error)) return nullptr;
  std::FILE* file = open_new_file(path, error);
  if (!file) {
    interrupts_blocked blocked;
    forget_name(path, false);
  }
  return file;
}

std::FILE* create_claimed_file(const std::string& path, std::string& error) { return open_new_file(path, error); }

bool claim_temp_path(const std::string& path, std::string& error) {
  interrupts_blocked blocked;
  std::string relative;
  if (temp_root* root = root_of(path, relative)) {
    // The folder is new and the run's alone: a name in it is free unless
    // the run took it.
    root->entries.push_back(relative);
    return true;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    error = path + ": " + std::strerror(errno == 0 || errno == ENOENT ? EEXIST : errno);
    return false;
  }
  loose().push_back(path);
  return true;
}

void remove_temp_file(const std::string& path) {
  interrupts_blocked blocked;
  forget_name(path, true);
}

bool make_second_name(const std::string& file, const std::string& path, std::string& error) {
  // symlink never follows a link at its own name: it refuses any name taken.
  std::string target = absolute_path(file), relative;
  temp_root* root = root_of(path, relative);
  int made = root ? symlinkat(target.c_str(), root->fd, relative.c_str()) : symlink(target.c_str(), path.c_str());
  if (made != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

int compare_file_names(std::string_view a, std::string_view b) { return a.compare(b); }

bool create_temp_folder(const std::string& path, std::string& error, bool* taken) {
  if (taken) *taken = false;
  interrupts_blocked blocked;
  std::string relative;
  if (temp_root* root = root_of(path, relative)) {
    if (mkdirat(root->fd, relative.c_str(), 0700) != 0) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    root->entries.push_back(relative + "/");
    return true;
  }
  std::string base, parent = folder_part(path, base);
  temp_root root;
  root.path = path;
  root.base = base;
  root.parent = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // mkdir refuses any name that is taken, a symbolic link included.
  if (root.parent < 0 || mkdirat(root.parent, base.c_str(), 0700) != 0) {
    if (taken) *taken = errno == EEXIST;
    error = (root.parent < 0 ? parent : path) + ": " + std::strerror(errno);
    if (root.parent >= 0) close(root.parent);
    return false;
  }
  root.fd = openat(root.parent, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root.fd < 0) {
    error = path + ": " + std::strerror(errno);
    unlinkat(root.parent, base.c_str(), AT_REMOVEDIR);
    close(root.parent);
    return false;
  }
  // Who made it, for a later run to tell a folder left by one that was
  // killed.
  int mark = openat(root.fd, RUN_MARK, NEW_FILE, 0600);
  if (mark >= 0) {
    std::string pid = std::to_string(getpid()) + "\n";
    bool wrote = write(mark, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    close(mark);
    root.entries.push_back(RUN_MARK);
    (void)wrote;
  }
  roots().push_back(std::move(root));
  return true;
}

bool remove_stale_temp_folder(const std::string& path) {
  std::string base, parent = folder_part(path, base);
  int pfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return false;
  bool removed = false;
  int fd = openat(pfd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0) {
    char text[32] = {};
    int mark = openat(fd, RUN_MARK, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ssize_t got = mark >= 0 ? read(mark, text, sizeof text - 1) : -1;
    if (mark >= 0) close(mark);
    long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    // Made by a run that is gone: nothing in it is anyone else's.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      remove_tree(fd);
      removed = unlinkat(pfd, base.c_str(), AT_REMOVEDIR) == 0;
    }
  }
  if (fd >= 0) close(fd);
  close(pfd);
  return removed;
}

void remove_temp_folder(const std::string& path) {
  interrupts_blocked blocked;
  std::vector<temp_root>& all = roots();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->path != path) continue;
    remove_root(*it);
    all.erase(it);
    return;
  }
  forget_name(path + "/", true);
}

void remove_temp_folder_soon(const std::string& path) {
  interrupts_blocked blocked;
  std::vector<temp_root>& all = roots();
  auto it = std::find_if(all.begin(), all.end(), [&](const temp_root& root) { return root.path == path; });
  if (it == all.end()) return;
  std::fflush(nullptr);
  pid_t pid = it->entries.size() >= SOON_FROM ? fork() : -1;
  if (pid == 0) {
    // Holding none of the run's streams, it keeps no reader of them
    // waiting (a build that reads the link's output through a pipe).
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    setsid();
    remove_root(*it);
    _exit(0);
  }
  if (pid < 0) {
    remove_root(*it);
  } else {
    close(it->fd);
    close(it->parent);
  }
  all.erase(it);
}

void remove_all_temp_files() {
  interrupts_blocked blocked;
  remove_everything();
  roots().clear();
  loose().clear();
}

void install_interrupt_cleanup() {
  roots();
  loose();
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : INTERRUPTS) sigaddset(&action.sa_mask, sig);
  for (int sig : INTERRUPTS) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    // An interrupt that our caller ignores stays ignored (nohup).
    if (old.sa_handler != SIG_IGN) sigaction(sig, &action, nullptr);
  }
}

namespace {
bool closed_at_start[3] = {false, false, false};
}  // namespace

bool standard_stream_closed(int which) { return which >= 0 && which <= 2 && closed_at_start[which]; }

void keep_standard_streams_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    closed_at_start[fd] = true;
    // open() gives the lowest free number: this one.
    int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) close(null);
  }
}

void keep_freed_memory() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT32_MAX);
  mallopt(M_TOP_PAD, 16 << 20);
  // The main heap is laid out once in huge pages where the system gives
  // them on request: one page fault for 2 MiB instead of 512, each far
  // dearer than its share of zeroing on a virtual machine. The threads keep
  // heaps of their own: sharing one, they waited on its lock more than
  // they worked (a benchmark of 20,000 objects: one thread was faster).
  constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
  constexpr size_t HEAP = size_t{30} << 20;
  if (void* block = std::malloc(HEAP)) {
    uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + HEAP) & ~(HUGE_PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    std::free(block);
  }
#endif
}

struct interrupts_held::state {
  interrupts_blocked blocked;
};
interrupts_held::interrupts_held() : state_(new state) {}
interrupts_held::~interrupts_held() { delete state_; }

void give_back_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

std::string last_error_text() { return std::strerror(errno); }

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

std::vector<std::string> program_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::FILE* open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

file_range_source::~file_range_source() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool file_range_source::open(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  handle_ = fd;
  return true;
}

bool file_range_source::append(std::FILE* out, uint64_t offset, uint64_t size) {
  if (handle_ < 0 || std::fflush(out) != 0) return false;
  int in = static_cast<int>(handle_), to = fileno(out);
  off_t at = static_cast<off_t>(offset);
#ifdef __linux__
  // In the kernel: the pages are never mapped into the process.
  while (size > 0) {
    ssize_t n = copy_file_range(in, &at, to, nullptr, static_cast<size_t>(size), 0);
    if (n <= 0) break;
    size -= static_cast<uint64_t>(n);
  }
#endif
  std::vector<char> buffer(size > 0 ? 1 << 16 : 0);
  while (size > 0) {
    ssize_t n = pread(in, buffer.data(), static_cast<size_t>(std::min<uint64_t>(size, buffer.size())), at);
    if (n <= 0 || write(to, buffer.data(), static_cast<size_t>(n)) != n) return false;
    at += n;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

std::string current_folder() {
  std::vector<char> buffer(4096);
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

namespace {

constexpr size_t SMALL_FILE = 256 * 1024;

// The files mapped now, for the handler of SIGBUS to tell which one a read
// fell out of. Entries are only added (in chunks that never move) and
// marked gone, so that the handler reads them safely while threads map.
struct mapping {
  const char* begin;
  size_t size;
  const char* path;  // owned here
  std::atomic<bool> live;
};
constexpr size_t MAPPING_CHUNK = 4096, MAPPING_CHUNKS = 4096;
std::atomic<mapping*> mapping_chunks[MAPPING_CHUNKS];
std::atomic<size_t> mapping_count{0};
std::mutex mapping_lock;

void note_mapping(const char* begin, size_t size, const std::string& path) {
  std::lock_guard<std::mutex> hold(mapping_lock);
  size_t i = mapping_count.load();
  if (i >= MAPPING_CHUNK * MAPPING_CHUNKS) return;
  mapping* chunk = mapping_chunks[i / MAPPING_CHUNK].load();
  if (!chunk) {
    chunk = new mapping[MAPPING_CHUNK]();
    mapping_chunks[i / MAPPING_CHUNK].store(chunk);
  }
  mapping& m = chunk[i % MAPPING_CHUNK];
  m.begin = begin;
  m.size = size;
  m.path = strdup(path.c_str());
  m.live.store(true);
  mapping_count.store(i + 1);
}

void forget_mapping(const char* begin) {
  std::lock_guard<std::mutex> hold(mapping_lock);
  size_t count = mapping_count.load();
  for (size_t i = count; i-- > 0;) {
    mapping& m = mapping_chunks[i / MAPPING_CHUNK].load()[i % MAPPING_CHUNK];
    if (m.begin == begin && m.live.load()) {
      m.live.store(false);
      return;
    }
  }
}

const char* mapped_path_at(const void* address) {
  const char* at = static_cast<const char*>(address);
  size_t count = mapping_count.load();
  for (size_t i = 0; i < count; ++i) {
    mapping* chunk = mapping_chunks[i / MAPPING_CHUNK].load();
    if (!chunk) break;
    const mapping& m = chunk[i % MAPPING_CHUNK];
    if (m.live.load() && at >= m.begin && at < m.begin + m.size) return m.path;
  }
  return nullptr;
}

// What the handler runs instead of this process, made before it is needed.
std::vector<char*>* fallback_argv = nullptr;
char* fallback_file = nullptr;
char* fallback_then = nullptr;

void write_text(const char* text) {
  size_t length = std::strlen(text);
  while (length > 0) {
    ssize_t wrote = write(STDERR_FILENO, text, length);
    if (wrote <= 0) return;
    text += wrote;
    length -= static_cast<size_t>(wrote);
  }
}

void on_bus_error(int sig, siginfo_t* info, void*) {
  const char* path = info ? mapped_path_at(info->si_addr) : nullptr;
  if (!path) {
    // Not a file of ours cut short: the fault it is.
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  write_text(message_prefix());
  write_text(path);
  write_text(" changed while it was read; ");
  write_text(fallback_then ? fallback_then : "");
  write_text("\n");
  for (volatile pid_t& pid : children)
    if (pid > 0) kill(pid, SIGKILL);
  for (volatile pid_t& pid : children)
    if (pid > 0)
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  remove_everything();
  if (fallback_argv && fallback_file) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(fallback_file, fallback_argv->data(), environ);
  }
  _exit(1);
}

}  // namespace

void on_input_cut_short(const std::vector<std::string>& argv, const std::string& shown_name, const std::string& then) {
  fallback_then = strdup(then.c_str());
  if (!argv.empty()) {
    std::string file = program_path(argv[0]);
    if (!file.empty()) {
      fallback_file = strdup(file.c_str());
      fallback_argv = new std::vector<char*>;
      fallback_argv->push_back(strdup((shown_name.empty() ? argv[0] : shown_name).c_str()));
      for (size_t i = 1; i < argv.size(); ++i) fallback_argv->push_back(strdup(argv[i].c_str()));
      fallback_argv->push_back(nullptr);
    }
  }
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int sig : INTERRUPTS) sigaddset(&action.sa_mask, sig);
  sigaction(SIGBUS, &action, nullptr);
}

bool mapped_file::open(const std::string& path, std::string& error, bool until_exit) {
  release();
  until_exit_ = until_exit;
  path_ = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = fstat(fd, &st) != 0 ? std::strerror(errno) : "not a regular file";
    close(fd);
    return false;
  }
  id_ = file_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  stamp_ = file_stamp{*id_, static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  size_t size = static_cast<size_t>(st.st_size);
  // A small file is read whole into memory of our own: threads that map
  // thousands of them at once wait on each other for the address space,
  // and a file cut short while it is read is then a short read, not a fault.
  if (size > SMALL_FILE) {
    int flags = MAP_PRIVATE;
    void* map = mmap(nullptr, size, PROT_READ, flags, fd, 0);
    if (map != MAP_FAILED) {
      data_ = static_cast<const char*>(map);
      size_ = size;
      mapped_ = true;
      close(fd);
      note_mapping(data_, size_, path_);
      return true;
    }
  }
  // Where it cannot be mapped, it is read.
  copy_.resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, copy_.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "the file ended early";
      copy_.clear();
      close(fd);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

bool mapped_file::changed() const {
  if (!stamp_) return false;
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return true;
  file_stamp now{{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}, static_cast<uint64_t>(st.st_size),
                 nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  return !(now.id == stamp_->id) || now.size != stamp_->size || now.modified_ns != stamp_->modified_ns ||
         now.changed_ns != stamp_->changed_ns;
}

void mapped_file::release() {
  if (mapped_ && !until_exit_) {
    forget_mapping(data_);
    munmap(const_cast<char*>(data_), size_);
  }
  id_.reset();
  stamp_.reset();
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
  std::string().swap(copy_);  // its memory too: clear() keeps it
}

void binary_standard_streams() {}

std::string program_path(const std::string& name) {
  std::string found;
  if (name.find('/') != std::string::npos) {
    found = name;
  } else {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    for (size_t start = 0; start <= folders.size();) {
      size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      std::string folder = folders.substr(start, end - start);
      std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

std::string program_file(const std::string& name) {
  std::string found = program_path(name);
  if (found.empty()) return {};
  char* real = realpath(found.c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  std::free(real);
  return out;
}

std::string symbolic_link_target(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
  ssize_t got = readlink(path.c_str(), target.data(), target.size());
  if (got <= 0 || static_cast<size_t>(got) >= target.size()) return {};
  target.resize(static_cast<size_t>(got));
  if (target[0] == '/') return target;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
}

scoped_environment::scoped_environment(const std::string& name, const std::string& value) : name_(name) {
  if (const char* before = std::getenv(name.c_str())) {
    had_ = true;
    before_ = before;
  }
  setenv(name.c_str(), value.c_str(), 1);
}

scoped_environment::~scoped_environment() {
  if (had_)
    setenv(name_.c_str(), before_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

void adopt_folder_files(const std::string& folder) {
  interrupts_blocked blocked;
  for (temp_root& root : roots()) {
    if (root.path != folder) continue;
    int fd = openat(root.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
      if (fd >= 0) close(fd);
      return;
    }
    while (dirent* e = readdir(dir)) {
      struct stat st;
      std::string name = e->d_name;
      if (fstatat(root.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (std::find(root.entries.begin(), root.entries.end(), name) == root.entries.end()) root.entries.push_back(name);
    }
    closedir(dir);
    return;
  }
}

std::string system_temp_folder() {
  const char* named = std::getenv("TMPDIR");
  std::string folder = named && *named ? named : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

