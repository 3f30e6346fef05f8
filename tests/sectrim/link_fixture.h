// The analysis of a link of real objects, made by the target's own tools
// from sources that the test gives, without running any linker.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sectrim/model/analysis.h"
#include "sectrim/driver/command_line.h"
#include "sectrim/driver/pipeline.h"
#include "tests/support/objects.h"
#include "tests/support/temp_dir.h"

struct link_fixture {
  temp_dir dir;
  std::string target = "i686";
  std::vector<std::string> paths;  // the objects made, in order

  // An object assembled from `source`; its path.
  std::string object(const std::string& name, const std::string& source, const std::vector<std::string>& flags = {}) {
    std::string path = dir / name, error;
    if (!assemble(target, source, path, error, flags)) ADD_FAILURE() << name << ": " << error;
    paths.push_back(path);
    return path;
  }
  // An object compiled from C or C++ `source`.
  std::string compiled(const std::string& name, const std::string& source, const std::vector<std::string>& flags = {}) {
    std::string path = dir / (name.substr(0, name.rfind('.')) + ".o"), error;
    if (!::compile(target, name, source, path, error, flags)) ADD_FAILURE() << name << ": " << error;
    paths.push_back(path);
    return path;
  }

  std::unique_ptr<sectrim_command_line> cmd;
  std::unique_ptr<analysis> run;
  std::string why;
  linker_flavor flavor = linker_flavor::bfd;  // the linker whose walk is followed

  // Reads the command line (the objects made, then `extra`) and analyses it.
  bool analyse(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-o", dir / "out.exe"};
    args.insert(args.end(), paths.begin(), paths.end());
    args.insert(args.end(), extra.begin(), extra.end());
    cmd = read_command_line("ld", args);
    cmd->link.flavor = flavor;
    run = std::make_unique<analysis>(cmd->object_list, cmd->removal_list);
    why.clear();
    return analyse_objects(*cmd, *run, process_runner(), why);
  }

  // The objects of the command line, then the library members pulled in.
  const object_file& obj(size_t i) const { return *run->objects.at(i); }
  std::vector<std::string> used(size_t i) const { return strings(object_used_sections(*run, obj(i))); }
  std::vector<std::string> unused(size_t i) const { return strings(object_unused_sections(*run, obj(i))); }
  static std::vector<std::string> strings(const std::vector<std::string_view>& names) {
    return {names.begin(), names.end()};
  }
};

// A C program with a cold function, one that nothing calls, and printing.
inline const char* const UNWIND_C =
    "#include <stdio.h>\n"
    "#include <stdlib.h>\n"
    "__attribute__((cold, noinline)) void fail(int x) { fprintf(stderr, \"failed %d\\n\", x); abort(); }\n"
    "__attribute__((noinline)) int work(int x) { if (x < 0) fail(x); return x * 2; }\n"
    "int spare(int x) { return work(x) + 1; }\n"
    "int main(int argc, char** argv) { (void)argv; printf(\"%d\\n\", work(argc)); return 0; }\n";

// Whether `names` holds `name`.
inline bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
