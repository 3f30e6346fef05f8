// The linker wrapper's command line: its own options, the object files and
// the arguments that go on to the linker.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "containers/list.h"
#include "sectrim/object_file.h"

// Option flags.
constexpr unsigned OPT_DCMD = 0x01;
constexpr unsigned OPT_DDIS = 0x02;
constexpr unsigned OPT_DUSE = 0x04;
constexpr unsigned OPT_OBJECTS = 0x08;  // an object file was named
constexpr unsigned OPT_HELP = 0x10;
constexpr unsigned OPT_DMAP = 0x20;
constexpr unsigned OPT_DNRM = 0x40;

// One argument for the linker. An object file's slot refers to its record,
// so the link can choose by the record's state.
struct linker_arg {
  const char* text;
  object_file* object;
};

struct sectrim_command_line {
  std::string own_path;                 // argument 0 without its extension
  std::vector<const char*> arguments;   // arguments 1 to the last, as given
  std::vector<linker_arg> linker_args;  // in command-line order
  std::vector<std::unique_ptr<object_file>> objects;
  list_ptr object_list{list_create()};   // the records, in command-line order
  list_ptr root_list{list_create()};     // item names to keep
  list_ptr removal_list{list_create()};  // --rems values
  std::string output_name;
  std::string linker_name;
  std::string objdump_name;
  std::string objcopy_name;
  unsigned flags = 0;
};

// Reads argv; the strings of argv must outlive the result.
std::unique_ptr<sectrim_command_line> read_command_line(int argc, char** argv);

void write_usage(std::FILE* out);

// "COMMAND LINE:" and every argument that sectrim received.
void write_echo(const sectrim_command_line& cmd, std::FILE* out);
