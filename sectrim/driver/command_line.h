// The linker wrapper's command line: its own options, the object files and
// the arguments that go on to the linker.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sectrim/model/link_inputs.h"
#include "sectrim/model/object_file.h"

// Option flags.
constexpr unsigned OPT_DCMD = 0x01;
constexpr unsigned OPT_DDIS = 0x02;
constexpr unsigned OPT_DUSE = 0x04;
constexpr unsigned OPT_OBJECTS = 0x08;  // an object file was named
constexpr unsigned OPT_HELP = 0x10;
constexpr unsigned OPT_DMAP = 0x20;
constexpr unsigned OPT_DNRM = 0x40;
constexpr unsigned OPT_DSUM = 0x80;
constexpr unsigned OPT_NO_ARCHIVES = 0x100;
constexpr unsigned OPT_VERSION = 0x200;  // the linker is asked for its version
constexpr unsigned OPT_COLLECT2 = 0x400;  // the arguments are collect2's

// One argument for the linker. An object file's slot refers to its record,
// so the link can choose by the record's state; a static library's to its
// input, so that its trimmed copy can stand in its place.
struct linker_arg {
  std::string_view text;
  object_file* object = nullptr;
  bool output = false;  // the name after "-o": written, not read
  library_input* library = nullptr;
  bool library_value = false;  // the name after a separate "-l": its "-l" stands just before
};

// What the compiler driver gives the linker's LTO plugin: -plugin, and each
// -plugin-opt as the plugin reads it.
struct lto_plugin_options {
  std::string plugin;                     // the plugin's file
  std::vector<std::string> wrapper_argv;  // lto-wrapper's file, then the options it is given (-fresolution=...)
  std::string resolution;                 // the resolution file the plugin writes for it
  std::vector<std::string> pass_through;  // what the linker adds after the LTO output (-lgcc, ...)
  std::vector<std::string> own;           // the plugin's own options (-linker-output-known, -save-temps, -sym-style=...)
};

struct sectrim_command_line {
  std::string own_path;                 // argument 0 without its extension
  std::vector<std::string> arguments;   // arguments 1 to the last, response files expanded
  std::vector<linker_arg> linker_args;  // in command-line order
  std::vector<std::unique_ptr<object_file>> objects;  // the records, owned
  std::vector<object_file*> object_list;              // the records, in command-line order
  std::vector<std::string> save_list;                 // --save values
  std::vector<std::string> removal_list;              // --rems values
  std::vector<std::string> why_list;                  // --why values
  std::string report_path;                            // --report: the HTML page to write
  std::string usage_error;                            // a mistake in our own options: nothing is linked
  std::string output_name;
  std::string linker_name;
  bool linker_derived = false;  // the linker's name comes from our own, not from --linker
  // The files that the linker's arguments name, found when first needed
  // (input_files).
  mutable std::optional<std::set<file_id>> inputs;
  unsigned flags = 0;

  // The inputs in the linker's order, and how it resolves names.
  link_inputs link;
  // What the linker's own options say about the roots of the link.
  std::vector<std::string> linker_roots;  // entry point, -u, --require-defined, --defsym symbols
  std::vector<std::string> def_files;     // module-definition files among the inputs
  std::string unmodelled;                 // an input or option the analysis cannot follow, and why
  bool relocatable = false;               // -r: the output is an object again
  bool dll = false;                       // --shared, --dll
  bool export_all = false;                // --export-all-symbols
  bool exclude_all = false;               // --exclude-all-symbols
  bool default_excludes = true;           // off with --no-default-excludes
  bool gc_sections = false;               // --gc-sections: the linker collects garbage
  std::vector<std::string> excluded_libraries;  // --exclude-libs, each name
  lto_plugin_options lto;                       // the LTO plugin's, when one is given
};

// Reads the command line: argument 0, then the others with every "@file"
// already expanded.
std::unique_ptr<sectrim_command_line> read_command_line(std::string_view own_path, std::vector<std::string> arguments);

// The output named by one argument (and the one after it), if it names one:
// "-o FILE", "-oFILE", "--output=FILE", "--output FILE". `takes_next` tells
// that the following argument is the name.
bool output_option(std::string_view arg, std::string_view& name, bool& takes_next);

// The files that the linker's arguments name; an object that was read gives
// the identity of the file it was read from.
const std::set<file_id>& input_files(const sectrim_command_line& cmd);

// Whether `path` is the file of one of the linker's inputs, under whatever
// name: a temporary file must never be made there.
bool names_an_input(const sectrim_command_line& cmd, const std::string& path);

// A name for a temporary file of the run: `wanted` ("<name>.-<what>"), or
// when that names an input or an object's copy (or, `free_on_disk`, any
// file that stands), "<name>.-<n>-<what>" for the first n from 2 that does
// not.
std::string free_temp_path(const sectrim_command_line& cmd, const std::string& wanted, bool free_on_disk = false);

// Whether a test asks ($SECTRIM_TEST_FAULT) for a fault at `stage`.
bool test_fault(std::string_view stage);

// Tests make a stage fail as an exception from deep inside it would
// ($SECTRIM_TEST_FAULT names the stage): an allocation that fails on a
// worker thread.
void inject_test_fault(std::string_view stage);

void write_usage(std::FILE* out);

// "COMMAND LINE:" and every argument that sectrim read.
void write_echo(const sectrim_command_line& cmd, std::FILE* out);
