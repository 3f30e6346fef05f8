#include "tests/support/objects.h"

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

bool have_target(const std::string& target, const std::string& tool) {
  return have_tool(target + "-w64-mingw32-" + tool);
}

bool assemble(const std::string& target, const std::string& source, const std::string& path, std::string& error,
              const std::vector<std::string>& flags) {
  temp_dir dir;
  write_file(dir / "in.s", source);
  std::vector<std::string> argv{target + "-w64-mingw32-as"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"-o", path, dir / "in.s"});
  program_result r = run_program(argv);
  error = r.err;
  return r.status == 0;
}

bool compile(const std::string& target, const std::string& file_name, const std::string& source,
             const std::string& path, std::string& error, const std::vector<std::string>& flags) {
  temp_dir dir;
  write_file(dir / file_name, source);
  bool cpp = file_name.size() > 4 && file_name.substr(file_name.size() - 4) == ".cpp";
  std::vector<std::string> argv{target + "-w64-mingw32-" + (cpp ? "g++" : "gcc"), "-O2", "-ffunction-sections",
                                "-fdata-sections"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"-c", "-o", path, dir / file_name});
  program_result r = run_program(argv);
  error = r.err;
  return r.status == 0;
}

std::string item(const std::string& section, const std::string& symbol, const std::vector<std::string>& refers,
                 const std::string& flags, unsigned bytes) {
  std::string text = "\t.section \"" + section + "\",\"" + flags + "\"\n";
  if (!symbol.empty() && symbol[0] != 'L' && symbol[0] != '.') text += "\t.globl " + symbol + "\n";
  if (!symbol.empty()) text += symbol + ":\n";
  for (const std::string& r : refers) text += "\t.long " + r + "\n";
  if (bytes > 0) text += "\t.space " + std::to_string(bytes) + "\n";
  return text;
}
