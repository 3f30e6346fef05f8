#include "tests/support/run_program.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;

program_result run_program(const std::vector<std::string>& argv, const program_options& options) {
  temp_dir io;
  std::string in_path = io / "stdin", out_path = io / "stdout", err_path = io / "stderr";
  write_file(in_path, options.stdin_text);

  std::vector<std::string> env_strings;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (!options.path_prefix.empty()) path = options.path_prefix + ":" + path;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    if (key != "PATH" && !options.env.count(key)) env_strings.push_back(entry);
  }
  // A PATH of the test's own stands alone.
  if (!options.env.count("PATH")) env_strings.push_back("PATH=" + path);
  for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp, args;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  using sink = program_options::sink;
  int gone[2] = {-1, -1};
  if ((options.out_sink == sink::gone_reader || options.err_sink == sink::gone_reader) && pipe(gone) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(options.out_sink == sink::gone_reader ? gone[1] : out, 1);
    dup2(options.err_sink == sink::gone_reader ? gone[1] : err, 2);
    for (int fd : {in, out, err, gone[0], gone[1]})
      if (fd > 2) close(fd);
    if (options.stdin_closed) close(0);
    if (options.out_sink == sink::closed) close(1);
    if (options.err_sink == sink::closed) close(2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, SIG_DFL);
    if (options.file_size_limit > 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Look the program up on the PATH that the child gets.
    environ = envp.data();
    execvp(args[0], args.data());
    _exit(127);
  }
  // The reader goes before the program writes anything.
  for (int fd : gone)
    if (fd >= 0) close(fd);
  int status = 0;
  bool reaped = false;
  for (int i = 0; options.signal && i < 2000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    if (options.signal_when && options.signal_when()) {
      kill(pid, options.signal);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!reaped) waitpid(pid, &status, 0);
  program_result result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

bool prepare_wine_prefix(const std::string& prefix) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    program_result r = run_program({"wine", "cmd", "/c", "exit 0"}, {"", "", {{"WINEPREFIX", prefix}, {"WINEDEBUG", "-all"}}});
    // Waits until the prefix's server has ended, after a failed attempt too, so the next one
    // starts without it.
    run_program({"wineserver", "-w"}, {"", "", {{"WINEPREFIX", prefix}}});
    if (r.status == 0) return true;
  }
  return false;
}

void end_wine_prefix(const std::string& prefix) {
  struct stat folder {};
  // Device and inode are taken before the server stops, since they name its folder.
  bool known = stat(prefix.c_str(), &folder) == 0;
  if (have_tool("wineserver")) run_program({"wineserver", "-k"}, {"", "", {{"WINEPREFIX", prefix}}});
  if (!known) return;
  char server[64];
  // Both numbers are in hex: device 2049 and inode 4660 give "server-801-1234".
  std::snprintf(server, sizeof server, "server-%llx-%llx", static_cast<unsigned long long>(folder.st_dev),
                static_cast<unsigned long long>(folder.st_ino));
  std::vector<std::string> temps{"/tmp"};
  if (const char* tmpdir = std::getenv("TMPDIR")) temps.emplace_back(tmpdir);
  std::error_code ignored;
  for (const std::string& temp : temps) {
    for (const auto& entry : fs::directory_iterator(temp, ignored)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("wine-", 0) != 0 && name.rfind(".wine-", 0) != 0) continue;
      if (!fs::exists(entry.path() / server, ignored)) continue;
      fs::remove_all(entry.path() / server, ignored);
      // Servers of other prefixes may share this folder, so it goes only when empty.
      if (fs::is_empty(entry.path(), ignored)) fs::remove(entry.path(), ignored);
    }
  }
}

bool have_tool(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + tool;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    // At the last entry end is dirs.size(), so start passes it and the loop stops.
    start = end + 1;
  }
  return false;
}

namespace {

// Empty arguments are kept and a final NUL adds none: "a\0\0b\0" gives "a", "" and "b".
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::vector<tool_call> read_calls(const std::string& log_dir) {
  std::vector<std::string> arg_files;
  if (fs::exists(log_dir))
    for (const auto& entry : fs::directory_iterator(log_dir))
      if (entry.path().extension() == ".args") arg_files.push_back(entry.path().string());
  // Names are "<sequence number, 6 digits>-<tool>.args".
  std::sort(arg_files.begin(), arg_files.end());
  std::vector<tool_call> calls;
  for (const std::string& file : arg_files) {
    tool_call call;
    // Drops the 5 characters of ".args"; the 7 below skip digits and dash, so "000012-ld" gives
    // "ld".
    std::string stem = file.substr(0, file.size() - 5);
    call.name = fs::path(stem).filename().string().substr(7);
    call.args = split_nul(read_file(file));
    // Counts from 1 to match argv; an argument without a recorded file gets no entry.
    for (size_t i = 1; i <= call.args.size(); ++i) {
      std::string content_file = stem + ".file" + std::to_string(i);
      if (fs::exists(content_file)) call.files[i] = read_file(content_file);
    }
    if (fs::exists(stem + ".stdin")) call.stdin_text = read_file(stem + ".stdin");
    call.done = fs::exists(stem + ".done");
    calls.push_back(call);
  }
  return calls;
}

void install_fakes(const std::string& bin, const std::vector<std::string>& names) {
  // Through a link of the same name: a tool run under the name its link
  // points to still knows which one it is.
  fs::create_directories(bin + "/.fake");
  for (const std::string& name : names) {
    fs::create_symlink(FAKE_TOOL_PATH, bin + "/.fake/" + name);
    fs::create_symlink(".fake/" + name, bin + "/" + name);
  }
}
