// A stand-in for the linker and the assembler, as a POSIX or a Windows
// program.
// Every call is recorded in $FAKE_LOG as "<seq>-<name>.args" (the arguments,
// each ended by a zero byte, in UTF-8), plus the content of every argument
// that names a file or a pipe (".file<k>"; for "@file", the file's) and, with
// FAKE_READ_STDIN set, standard input (".stdin").
// $FAKE_EXIT_<kind> sets the exit status of a kind (ld, as),
// $FAKE_SAY_<kind> a text that
// it prints on standard output, $FAKE_COMPLAIN_<kind> one for standard
// error, $FAKE_REFUSE_<kind> a text that, in any argument, makes it fail
// (status 1, after a line that says so on standard error), $FAKE_MEANWHILE_<kind>
// a shell command that it runs first, $FAKE_SIGNAL_<kind> a signal that it raises
// at its end, and $FAKE_SLEEP_<kind> seconds that it waits first; a tool that
// got to its end leaves "<seq>-<name>.done" in the log.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(std::FILE* in) {
  std::string text;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, got);
  return text;
}

std::string read_path(const std::string& path) {
  std::FILE* in = open_file(path, "rb");
  if (!in) return {};
  std::string text = slurp(in);
  std::fclose(in);
  return text;
}

void put(const std::string& path, const std::string& content) {
  std::FILE* out = open_file(path, "wb");
  if (!out) return;
  std::fwrite(content.data(), 1, content.size(), out);
  std::fclose(out);
}

// A file, or a pipe that stands for one (a response file fed as we read).
bool is_readable_file(const std::string& path) {
  std::error_code ignored;
  fs::file_status st = fs::status(fs::u8path(path), ignored);
  return fs::is_regular_file(st) || fs::is_fifo(st);
}

std::string kind_of(const std::string& name) {
  if (name.find("ld") != std::string::npos) return "ld";
  return "as";
}

// A sequence number that no other call has: each is claimed by making a
// folder of its own, which only one can.
std::string claim(const std::string& log, const std::string& name) {
  for (int seq = 0;; ++seq) {
    char number[16];
    std::snprintf(number, sizeof number, "%06d", seq);
    std::error_code error;
    if (fs::create_directory(fs::u8path(log + "/" + number + ".seq"), error)) return log + "/" + number + "-" + name;
    if (error) return log + "/failed-" + name;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = program_arguments(argc, argv);
  std::string name = args.empty() ? "tool" : args[0];
  name = name.substr(name.find_last_of("/\\") + 1);
  if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") name.resize(name.size() - 4);
  const char* log = std::getenv("FAKE_LOG");
  if (!log) {
    std::fprintf(stderr, "fake tool: FAKE_LOG is not set\n");
    return 99;
  }
  binary_standard_streams();
  std::string stem = claim(log, name);
  std::string recorded;
  std::vector<std::string> contents;  // of the files the arguments name, pipes read once
  for (size_t i = 1; i < args.size(); ++i) recorded.append(args[i]).push_back('\0');
  put(stem + ".args", recorded);
  for (size_t i = 1; i < args.size(); ++i) {
    // A response file's content is recorded like any file's.
    std::string file = !args[i].empty() && args[i][0] == '@' ? args[i].substr(1) : args[i];
    if (!is_readable_file(file)) continue;
    contents.push_back(read_path(file));
    put(stem + ".file" + std::to_string(i), contents.back());
  }
  if (std::getenv("FAKE_READ_STDIN")) put(stem + ".stdin", slurp(stdin));

  std::string kind = kind_of(name);
  if (const char* say = std::getenv(("FAKE_SAY_" + kind).c_str())) std::fputs(say, stdout);
  std::fflush(stdout);
  if (const char* complain = std::getenv(("FAKE_COMPLAIN_" + kind).c_str())) std::fputs(complain, stderr);
  // What another user does meanwhile, as a shell command.
  if (const char* command = std::getenv(("FAKE_MEANWHILE_" + kind).c_str())) {
    std::fflush(nullptr);
    if (std::system(command) != 0) std::fprintf(stderr, "fake tool: %s failed\n", command);
  }
  if (const char* refuse = std::getenv(("FAKE_REFUSE_" + kind).c_str())) {
    // In its arguments, or in those of a response file.
    std::vector<std::string> words(args.begin() + 1, args.end());
    for (const std::string& text : contents)
      for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        words.push_back(text.substr(at, end - at));
      }
    for (const std::string& word : words) {
      if (word.find(refuse) == std::string::npos) continue;
      std::fprintf(stderr, "%s: error: refused %s\n", name.c_str(), word.c_str());
      put(stem + ".done", "");
      return 1;
    }
  }
  if (const char* seconds = std::getenv(("FAKE_SLEEP_" + kind).c_str()))
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(seconds)));
  put(stem + ".done", "");
  if (const char* sig = std::getenv(("FAKE_SIGNAL_" + kind).c_str())) std::raise(std::atoi(sig));
  // All 32 bits of a Windows exit code, such as 0xC0000005.
  const char* status = std::getenv(("FAKE_EXIT_" + kind).c_str());
  return status ? static_cast<int>(std::strtoul(status, nullptr, 0)) : 0;
}
