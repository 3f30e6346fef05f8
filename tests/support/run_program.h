// Runs one of the built programs (or a real tool) the way a compiler driver
// would, and collects what it did.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

struct program_result {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

struct program_options {
  program_options(std::string cwd_ = {}, std::string path_prefix_ = {}, std::map<std::string, std::string> env_ = {},
                  std::string stdin_text_ = {})
      : cwd(std::move(cwd_)), path_prefix(std::move(path_prefix_)), env(std::move(env_)),
        stdin_text(std::move(stdin_text_)) {}

  std::string cwd;                          // empty: the current folder
  std::string path_prefix;                  // put in front of PATH
  std::map<std::string, std::string> env;   // added to the environment
  std::string stdin_text;                   // fed to standard input
  // When set: the signal is sent to the program as soon as `signal_when`
  // says so (polled every few milliseconds).
  int signal = 0;
  std::function<bool()> signal_when;
  // When not 0: the largest file the program may write, as a full disk
  // would have it (writes beyond fail instead of killing it).
  long file_size_limit = 0;
  // Where the program's standard output and error go: to files read
  // afterwards, into a pipe whose reader has gone (a write raises SIGPIPE,
  // as under `| head -1`), or nowhere (closed when it starts).
  enum class sink { file, gone_reader, closed };
  sink out_sink = sink::file;
  sink err_sink = sink::file;
  bool stdin_closed = false;  // standard input closed when it starts
};

program_result run_program(const std::vector<std::string>& argv, const program_options& options = {});

// Is `tool` on PATH?
bool have_tool(const std::string& tool);

// Makes a new wine prefix ready before the first test needs it: wine sets a
// prefix up on its first start, and a program started meanwhile may find
// it half made. Tries a few times; false when it never came up.
bool prepare_wine_prefix(const std::string& prefix);

// Stops the wine server of a prefix and removes what wine made for it
// outside the prefix: the server's folder, named after the prefix folder's
// device and inode under a "wine-XXXXXX" folder of /tmp or $TMPDIR (that
// folder too, once empty). The prefix itself stays for its owner.
void end_wine_prefix(const std::string& prefix);

// One call of the fake tool, as it recorded it.
struct tool_call {
  std::string name;                       // the name it was run under
  std::vector<std::string> args;          // argv[1..]
  std::map<size_t, std::string> files;    // argument index (from 1) -> file content at run time
  std::string stdin_text;                 // when it was asked to read it
  bool done = false;                      // it got to its end
};

// The fake's calls recorded in `log_dir`, in the order they happened.
std::vector<tool_call> read_calls(const std::string& log_dir);

// Makes `bin/<name>` a link to the fake tool for each name.
void install_fakes(const std::string& bin, const std::vector<std::string>& names);
