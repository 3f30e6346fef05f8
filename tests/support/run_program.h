// Runs one of the built programs (or a real tool) the way a compiler driver
// would, and collects what it did.
#pragma once

#include <map>
#include <string>
#include <vector>

struct program_result {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

struct program_options {
  std::string cwd;                          // empty: the current folder
  std::string path_prefix;                  // put in front of PATH
  std::map<std::string, std::string> env;   // added to the environment
  std::string stdin_text;                   // fed to standard input
};

program_result run_program(const std::vector<std::string>& argv, const program_options& options = {});

// Is `tool` on PATH?
bool have_tool(const std::string& tool);

// One call of the fake tool, as it recorded it.
struct tool_call {
  std::string name;                       // the name it was run under
  std::vector<std::string> args;          // argv[1..]
  std::map<size_t, std::string> files;    // argument index (from 1) -> file content at run time
  std::string stdin_text;                 // when it was asked to read it
};

// The fake's calls recorded in `log_dir`, in the order they happened.
std::vector<tool_call> read_calls(const std::string& log_dir);

// Makes `bin/<name>` a link to the fake tool for each name.
void install_fakes(const std::string& bin, const std::vector<std::string>& names);
