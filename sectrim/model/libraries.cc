#include "sectrim/model/libraries.h"

#include <algorithm>
#include <map>

#include "common/platform.h"
#include "common/text.h"
#include "containers/hashmap.h"
#include "common/toolname.h"
#include "sectrim/format/coff.h"

namespace {

std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The machine of the first member of a library (0 when it has no member
// that tells): the linker takes a library found by -l only when that member
// suits the link.
uint16_t first_member_machine(std::string_view bytes, const std::string& path) {
  std::string name, error;
  std::string_view first;
  if (!ar::first_member(bytes, name, first)) return 0;
  mapped_file member;
  if (bytes.substr(0, 8) == "!<thin>\n") {
    if (!member.open(is_absolute_path(name) ? name : folder_of(path) + name, error)) return 0;
    first = member.bytes();
  }
  if (coff::is_import_header(first)) return coff::read16(first.data() + 6);
  if (coff::is_big_object(first)) return coff::read16(first.data() + 6);
  return first.size() >= 2 ? coff::read16(first.data()) : 0;
}

// Whether the linker would take the file that `path` names when it looks
// for a library of a link of `machine`. One that cannot be read is taken:
// the linker will say why. `file` holds it after, read or not.
bool suits(const std::string& path, uint16_t machine, mapped_file& file) {
  std::string error;
  if (!file.open(path, error, true)) return true;
  std::string_view bytes = file.bytes();
  if (!ar::is_archive(bytes) || machine == 0) return true;
  uint16_t found = first_member_machine(bytes, path);
  return found == 0 || found == machine;
}

}  // namespace

std::string library::member_file(uint32_t m) const {
  const std::string& name = index.members()[m].name;
  return absolute_path(is_absolute_path(name) ? name : folder_of(path) + name);
}

bool library::member_bytes(uint32_t m, std::string_view& bytes, std::string& why) {
  if (!index.thin()) {
    std::string error;
    if (!index.read_member(m, error)) {
      why = path + " cannot be read as a library: " + error;
      return false;
    }
    bytes = index.member_bytes(m);
    return true;
  }
  if (files.empty()) files.resize(index.members().size());
  if (!files[m]) {
    const std::string& name = index.members()[m].name;
    auto opened = std::make_unique<mapped_file>();
    std::string error;
    if (!opened->open(is_absolute_path(name) ? name : folder_of(path) + name, error, true)) {
      why = "could not read the member " + display(m) + ": " + error;
      return false;
    }
    files[m] = std::move(opened);
  }
  bytes = files[m]->bytes();
  if (ar::is_archive(bytes)) {
    why = display(m) + " is a library within a library";
    return false;
  }
  return true;
}

const std::vector<uint32_t>& library::index_hashes() {
  if (hashes.empty() && !index.index().empty()) {
    hashes.reserve(index.index().size());
    for (const ar::index_entry& e : index.index()) hashes.push_back(hashmap_hash(e.name));
  }
  return hashes;
}

const std::vector<std::string_view>& library::index_names(uint32_t m) {
  if (names_of.empty()) {
    names_of.resize(index.members().size());
    for (const ar::index_entry& e : index.index()) names_of[e.member].push_back(e.name);
  }
  return names_of[m];
}

library* library_set::find(const library_input& input) const {
  // The inputs are few; a scan is cheaper than a map.
  for (const auto& [named, lib] : of_input)
    if (named == &input) return lib;
  return nullptr;
}

std::string find_library(std::string_view name, bool static_only, const std::vector<std::string>& folders,
                         uint16_t machine, const linker_traits& linker, mapped_file* found) {
  std::vector<std::string> candidates = linker.library_names(name, static_only);
  for (const std::string& folder : folders) {
    for (const std::string& candidate : candidates) {
      std::string path = folder.empty() ? candidate : folder + "/" + candidate;
      if (!identify_file(path)) continue;
      if (!linker.checks_machine) return path;
      mapped_file file;
      if (!suits(path, machine, file)) continue;
      if (found) *found = std::move(file);
      return path;
    }
  }
  return {};
}

bool library::holds_import(uint32_t m) {
  std::string_view bytes;
  std::string why;
  if (!member_bytes(m, bytes, why)) return false;
  if (coff::is_import_header(bytes)) return true;
  coff::object c;
  return c.parse(bytes, why) && coff::has_import_sections(c);
}

std::vector<std::string> linker_search_folders(std::string_view text, std::string_view sysroot) {
  std::vector<std::string> folders;
  constexpr std::string_view MARK = "SEARCH_DIR(\"";
  for (size_t at = text.find(MARK); at != std::string_view::npos; at = text.find(MARK, at + 1)) {
    size_t begin = at + MARK.size();
    size_t end = text.find('"', begin);
    if (end == std::string_view::npos) break;
    std::string_view folder = text.substr(begin, end - begin);
    if (starts_with(folder, "="))
      folders.push_back(std::string(sysroot) + std::string(folder.substr(1)));
    else
      folders.emplace_back(folder);
  }
  return folders;
}

namespace {

// Reads one library file: its index and leading tables (all its members
// under --whole-archive).
bool read_library(library& lib, std::string& why) {
  std::string error;
  // The search may have read it already.
  if (!lib.file.id() && !lib.file.open(lib.path, error, true)) {
    why = "could not read " + lib.path + ": " + error;
    return false;
  }
  std::string_view bytes = lib.file.bytes();
  if (!ar::is_archive(bytes)) {
    if (bytes.substr(0, 2) == "MZ") {
      // All the link takes of a DLL is its export table.
      lib.dll = pe::read_exports(bytes, lib.dll_exports, error);
      if (!lib.dll) why = lib.path + " cannot be read as a DLL: " + error;
      return lib.dll;
    }
    why = lib.path + " is no library that the analysis can follow";
    return false;
  }
  // The linker reads every member only under --whole-archive; otherwise
  // only those the index leads it to, and so does the walk.
  ar::scan how = lib.whole ? ar::scan::every_member : ar::scan::indexed_members;
  if (!lib.index.parse(bytes, error, how)) {
    why = lib.path + " cannot be read as a library: " + error;
    return false;
  }
  lib.loaded.assign(lib.index.members().size(), library::NOT_LOADED);
  return true;
}

// Each library read once, several at a time; a failure is told as the
// first library in the link's order that fails.
bool read_libraries(library_set& set, std::string& why) {
  size_t count = set.files.size();
  std::vector<std::string> failures(count);
  std::vector<char> read(count, 0);
  unsigned parts = static_cast<unsigned>(std::min<size_t>(job_count(), std::max<size_t>(1, count / 2)));
  run_in_parallel(parts, [&](unsigned part) {
    for (size_t i = part; i < count; i += parts) read[i] = read_library(*set.files[i], failures[i]);
  }, true);
  for (size_t i = 0; i < count; ++i)
    if (!read[i]) {
      why = failures[i];
      return false;
    }
  return true;
}

}  // namespace

bool open_libraries(const link_inputs& inputs, uint16_t machine,
                    const std::function<std::vector<std::string>()>& default_folders, library_set& out,
                    std::string& why) {
  std::vector<std::string> folders = inputs.library_dirs;
  bool asked_linker = false;
  // gcc names the runtime's libraries twice: each is looked for once.
  std::map<std::pair<std::string, bool>, std::string> found;
  std::vector<std::pair<file_id, library*>> by_file;
  for (const auto& owned : inputs.libraries) {
    const library_input& input = *owned;
    std::string path = input.name;
    mapped_file opened;
    if (input.search) {
      auto known = found.find({input.name, input.static_only});
      path = known != found.end()
                 ? known->second
                 : find_library(input.name, input.static_only, folders, machine, inputs.linker(), &opened);
      if (path.empty() && !asked_linker && inputs.linker().searches_default_folders) {
        asked_linker = true;
        for (const std::string& folder : default_folders()) folders.push_back(folder);
        path = find_library(input.name, input.static_only, folders, machine, inputs.linker(), &opened);
      }
      found[{input.name, input.static_only}] = path;
      if (path.empty()) {
        why = "the library -l" + input.name + " is not found where the linker looks";
        return false;
      }
    }
    std::optional<file_id> id = identify_file(path);
    library* same = nullptr;
    for (const auto& [other, lib] : by_file)
      if (id && other == *id) same = lib;
    if (!same) {
      auto lib = std::make_unique<library>();
      lib->path = path;
      if (opened.id() && opened.id() == id) lib->file = std::move(opened);
      same = lib.get();
      if (id) by_file.emplace_back(*id, same);
      out.files.push_back(std::move(lib));
    }
    same->whole = same->whole || input.whole;
    out.of_input.emplace_back(&input, same);
  }
  return read_libraries(out, why);
}
