#include "tests/support/objects.h"

#include <cstdint>
#include <cstdio>

#include "sectrim/format/coff.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

bool have_target(const std::string& target, const std::string& tool) {
  return have_tool(target + "-w64-mingw32-" + tool);
}

// error receives the tool's standard error even on success, so only the returned bool tells
// whether it worked.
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
  // The length test keeps size() - 4 from wrapping around on short names.
  bool cpp = file_name.size() > 4 && file_name.substr(file_name.size() - 4) == ".cpp";
  // One section per function and variable. The caller's flags come later, so a -O0 among them
  // overrides this -O2.
  std::vector<std::string> argv{target + "-w64-mingw32-" + (cpp ? "g++" : "gcc"), "-O2", "-ffunction-sections",
                                "-fdata-sections"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"-c", "-o", path, dir / file_name});
  program_result r = run_program(argv);
  error = r.err;
  return r.status == 0;
}

// Names that start with L or a dot get no .globl and stay local. Each reference takes four bytes,
// so two of them with bytes = 8 make a section of 16.
std::string item(const std::string& section, const std::string& symbol, const std::vector<std::string>& refers,
                 const std::string& flags, unsigned bytes) {
  std::string text = "\t.section \"" + section + "\",\"" + flags + "\"\n";
  if (!symbol.empty() && symbol[0] != 'L' && symbol[0] != '.') text += "\t.globl " + symbol + "\n";
  if (!symbol.empty()) text += symbol + ":\n";
  for (const std::string& r : refers) text += "\t.long " + r + "\n";
  if (bytes > 0) text += "\t.space " + std::to_string(bytes) + "\n";
  return text;
}

// A failed return comes before write_file, so the file then stays as it was.
bool make_associative(const std::string& path, const std::string& name, const std::string& parent,
                      const std::string& rename, std::string& error) {
  std::string bytes = read_file(path);
  coff::object c;
  if (!c.parse(bytes, error)) return false;
  // Section numbers in COFF start at 1, which leaves 0 to mean not found.
  int32_t number = 0, parent_number = 0;
  for (size_t k = 0; k < c.sections().size(); ++k) {
    if (c.sections()[k].name == name) number = static_cast<int32_t>(k + 1);
    if (c.sections()[k].name == parent) parent_number = static_cast<int32_t>(k + 1);
  }
  if (!number || !parent_number || c.section_at(number).definition == coff::section::NO_DEFINITION) {
    error = "no section " + name + " with a definition, or no section " + parent;
    return false;
  }
  // Every patch below replaces as many bytes as it writes, so the offsets taken from the parse
  // stay valid.
  const coff::section& s = c.section_at(number);
  uint32_t characteristics = s.characteristics | coff::SCN_LNK_COMDAT;
  bytes.replace(s.header_offset + 36, 4, reinterpret_cast<const char*>(&characteristics), 4);
  size_t record = c.symbol_table_offset() + static_cast<size_t>(s.definition) * c.record_size();
  uint16_t with = static_cast<uint16_t>(parent_number);
  // The section's definition is the auxiliary record right after its symbol: the associated
  // section's number is at byte 12 and the selection at byte 14. With 18-byte records, that is
  // record + 30 and record + 32.
  bytes.replace(record + c.record_size() + 12, 2, reinterpret_cast<const char*>(&with), 2);
  bytes[record + c.record_size() + 14] = static_cast<char>(coff::SELECT_ASSOCIATIVE);
  // Changes the symbol's name, not the section header's; it is cut or zero-padded to the field's 8
  // bytes.
  if (!rename.empty()) bytes.replace(record, 8, (rename + std::string(8, '\0')).substr(0, 8));
  write_file(path, bytes);
  return true;
}

std::string hand_made_archive(const std::vector<std::pair<std::string, std::string>>& members,
                              const std::vector<std::pair<std::string, size_t>>& index) {
  auto header = [](const std::string& name, size_t size) {
    char text[61];
    std::snprintf(text, sizeof text, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "644", size);
    return std::string(text, 60);
  };
  std::string strings;
  for (const auto& [symbol, member] : index) strings += symbol + '\0';
  size_t index_size = 4 + 4 * index.size() + strings.size();
  std::vector<uint32_t> offsets;
  size_t at = 8 + 60 + index_size + (index_size & 1);
  for (const auto& [name, bytes] : members) {
    offsets.push_back(static_cast<uint32_t>(at));
    at += 60 + bytes.size() + (bytes.size() & 1);
  }
  auto big_endian = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  std::string out = "!<arch>\n" + header("/", index_size) + big_endian(static_cast<uint32_t>(index.size()));
  for (const auto& [symbol, member] : index) out += big_endian(offsets.at(member));
  out += strings;
  if (index_size & 1) out += '\n';
  for (const auto& [name, bytes] : members) {
    out += header(name + "/", bytes.size()) + bytes;
    if (bytes.size() & 1) out += '\n';
  }
  return out;
}

std::string import_member(const std::string& symbol, const std::string& dll) {
  std::string data = symbol + '\0' + dll + '\0';
  std::string h(20, '\0');
  h[2] = h[3] = '\xff';
  h[6] = '\x64';
  h[7] = '\x86';
  h[12] = static_cast<char>(data.size());
  return h + data;
}
