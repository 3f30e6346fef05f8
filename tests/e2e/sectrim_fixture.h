// sectrim run as a program, under several names, against fake tools on PATH.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <regex>

#include "sectrim/format/coff.h"
#include "tests/support/objects.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;

inline const char* const USAGE_HEAD =
    "Usage: sectrim [options] file...\n"
    "Options:\n"
    "  --help                display this HELP\n"
    "  --dcmd                Dumps the ComManD line\n"
    "  --ddis                Dumps DIScarded sections\n"
    "  --duse                Dumps USEd sections\n"
    "  --dmap                Dump the dependency MAP\n"
    "  --dsum                Dumps a SUMmary of what was removed\n"
    "  --linker <filename>   use alternative LINKER (default: ld)\n"
    "  --dnrm                Do Not ReMove any sections\n"
    "  --rems <section>      REMoVe a Section\n"
    "  --save <item>         SAVE an item and its dependencies (also --save=<item>)\n"
    "    > <item>: its key (foo for .text$foo), its symbol or a section's full name\n"
    "    > name what is only looked up by name at run time (GetProcAddress)\n"
    "    > the main function gets saved by default\n"
    "  --x64                 use the tools of the 64-bit target (x86_64-pc-mingw32-)\n"
    "  --no-archives         leave the members of static libraries as they are\n"
    "  --why <name>          tell WHY an item, symbol or section stays or goes\n"
    "  --collect2            stand in for collect2: take its own options (-flto...)\n"
    "  --report <file>       write an HTML page on what the link holds and lost\n"
    "  --cache               tell where library copies are kept and what they take (alone)\n"
    "  --cache-clear         remove the kept library copies (alone)\n"
    "\n"
    "Version " PROJECT_VERSION_TEXT "\n";
inline const char* const USAGE_DATE = "Last compiled on [A-Z][a-z]{2} [ 123][0-9] [0-9]{4}\\.\n";

struct sectrim_e2e : testing::Test {
  temp_dir dir;
  std::string bin = dir / "bin", log = dir / "log", work = dir / "work";

  void SetUp() override {
    SKIP_WITHOUT_TARGET("i686");
    fs::create_directories(log);
    fs::create_directories(work);
    install_fakes(bin, {"ld", "ld-real", "x86_64-pc-mingw32-ld-real", "x86_64-pc-mingw32-ld"});
    for (const char* name : {"ld.exe", "sectrim", "X86_64-PC-MINGW32-LD.EXE", "x86_64-pc-mingw32-sectrim"})
      fs::create_symlink(SECTRIM_PATH, bin + "/" + name);
  }

  program_result run(const std::string& name, const args_t& args, std::map<std::string, std::string> env = {}) {
    args_t argv{bin + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    env["FAKE_LOG"] = log;
    // One copier at a time, so the order of the calls is known; the tests
    // of parallel copies set their own.
    if (!env.count("SECTRIM_JOBS")) env["SECTRIM_JOBS"] = "1";
    // No copies kept between links, unless the test asks for them.
    if (!env.count("SECTRIM_CACHE_DIR")) env["SECTRIM_CACHE_DIR"] = "";
    return run_program(argv, {work, bin, env, ""});
  }

  std::vector<tool_call> calls() { return read_calls(log); }

  std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const tool_call& c : calls()) names.push_back(c.name);
    return names;
  }

  // Real i686 objects in the work folder, assembled from the sources given
  // (their bytes must never change).
  std::map<std::string, std::string> made;  // path in the work folder -> bytes
  void objects(const std::vector<std::pair<std::string, std::string>>& sources) {
    for (const auto& [name, source] : sources) {
      fs::create_directories(fs::path(work + "/" + name).parent_path());
      std::string error;
      ASSERT_TRUE(assemble("i686", source, work + "/" + name, error)) << name << ": " << error;
      made[name] = read_file(work + "/" + name);
    }
  }
  // The same object under each name.
  void objects(const args_t& names, const std::string& source) {
    std::vector<std::pair<std::string, std::string>> sources;
    for (const std::string& name : names) sources.emplace_back(name, source);
    objects(sources);
  }
  void expect_objects_unchanged(const args_t& names) {
    for (const std::string& name : names) EXPECT_EQ(read_file(work + "/" + name), made[name]) << name;
  }
  // The names of the sections of an object's bytes, in order; empty when
  // the bytes are no object.
  static args_t sections_of(const std::string& bytes) {
    coff::object c;
    std::string error;
    args_t names;
    if (!c.parse(bytes, error)) return names;
    for (const coff::section& s : c.sections()) names.emplace_back(s.name);
    return names;
  }
  // Its undefined symbols.
  static args_t undefined_of(const std::string& bytes) {
    coff::object c;
    std::string error;
    args_t names;
    if (!c.parse(bytes, error)) return names;
    for (uint32_t i = 0; i < c.record_count(); ++i) {
      if (!c.is_symbol(i)) continue;
      coff::symbol s = c.symbol_at(i);
      if (s.section == coff::SYM_UNDEFINED && s.storage_class == coff::CLASS_EXTERNAL) names.emplace_back(s.name);
      i += s.aux_count;
    }
    return names;
  }
  // The sections of an object as it was made, without those named.
  args_t sections_without(const std::string& name, const args_t& gone) {
    args_t names;
    for (const std::string& section : sections_of(made[name]))
      if (std::find(gone.begin(), gone.end(), section) == gone.end()) names.push_back(section);
    return names;
  }
  // No temporary file is left in the work folder.
  void expect_only(const args_t& names) {
    args_t left;
    for (const auto& entry : fs::recursive_directory_iterator(work))
      if (entry.is_regular_file()) left.push_back(fs::relative(entry.path(), work).string());
    std::sort(left.begin(), left.end());
    args_t expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
};

inline void expect_usage(const std::string& text) {
  ASSERT_EQ(text.substr(0, std::string(USAGE_HEAD).size()), USAGE_HEAD);
  EXPECT_TRUE(std::regex_match(text.substr(std::string(USAGE_HEAD).size()), std::regex(USAGE_DATE)))
      << text.substr(std::string(USAGE_HEAD).size());
}

