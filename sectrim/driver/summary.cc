#include "sectrim/driver/summary.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string_view>

#include "common/platform.h"
#include "common/text.h"
#include "common/toolname.h"
#include "sectrim/model/libraries.h"

namespace {

// Counts one removed section; its bytes to `source` unless it is the
// compiler's ident string.
void count(removal_summary& summary, std::string_view name, uint64_t size, uint64_t& source) {
  if (means(name, section_meaning::compiler_ident)) {
    ++summary.ident_sections;
    summary.ident_bytes += size;
  } else {
    ++summary.sections;
    summary.bytes += size;
    source += size;
  }
}

// " (N of them library members)", or nothing when there are none.
std::string members_part(uint64_t members) {
  return members ? " (" + std::to_string(members) + " of them library members)" : "";
}

// A path as a user would write it: "." and "dir/.." folded, where the folded
// path still names the same file (a link may stand where a folder was).
std::string shown_path(const std::string& path) {
  std::string folded = std::filesystem::path(path).lexically_normal().string();
  if (folded.empty() || folded == path) return path;
  std::optional<file_id> before = identify_file(path), after = identify_file(folded);
  return before && after && *before == *after ? folded : path;
}

// Whether `folder` is where the compiler driver puts its temporary files.
bool temporary_folder(std::string_view folder) {
  for (const char* variable : {"TMPDIR", "TMP", "TEMP"})
    if (const char* value = std::getenv(variable); value && *value) {
      std::string named = std::filesystem::path(value).lexically_normal().string();
      while (named.size() > 1 && (named.back() == '/' || named.back() == '\\')) named.pop_back();
      if (folder == named) return true;
    }
  return folder == "/tmp" || folder == "/var/tmp" || folder == "/usr/tmp";
}

// The driver's temporary objects are "cc" and six letters or digits, ".o".
bool temporary_object(const std::string& path) {
  std::string_view base = base_name(path);
  if (base.size() != 10 || base.substr(0, 2) != "cc" || base.substr(8) != ".o") return false;
  for (char c : base.substr(2, 6))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  std::string_view folder = std::string_view(path).substr(0, path.size() - base.size());
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
  return temporary_folder(folder);
}

}  // namespace

std::string shown_name(const object_file& obj) {
  if (obj.lib) return shown_path(obj.lib->path);
  if (!temporary_object(obj.path)) return shown_path(obj.path);
  std::string source = coff::source_file_name(obj.coff);
  return "a temporary object of the compile step" + (source.empty() ? "" : " (" + source + ")");
}

removal_summary summarize(const analysis& run, const link_plan& plan) {
  removal_summary summary;
  std::map<std::string, uint64_t> by_source;
  for (const object_file* obj : run.objects) {
    object_state state = plan.state(*obj);
    if (state == object_state::untouched) continue;
    ++(state == object_state::stripped ? summary.stripped : summary.left_out);
    if (obj->lib) ++(state == object_state::stripped ? summary.stripped_members : summary.left_out_members);
    uint64_t& source = by_source[shown_name(*obj)];
    for (size_t k = 0; k < obj->section_count(); ++k) {
      const coff::section& s = obj->coff.sections()[k];
      // A dropped object's other sections hold nothing, or debug information.
      bool counted = state == object_state::dropped ? is_reported(run, obj->node_at(k)) : !plan.keeps(*obj, k);
      if (counted) count(summary, s.name, s.size, source);
    }
  }
  for (const auto& [name, bytes] : by_source)
    if (bytes > 0) summary.sources.emplace_back(name, bytes);
  std::stable_sort(summary.sources.begin(), summary.sources.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (summary.sources.size() > 10) summary.sources.resize(10);
  return summary;
}

void write_summary(const removal_summary& summary, std::FILE* out) {
  // The casts match %llu on hosts where uint64_t is another type.
  std::fprintf(out,
               "sectrim: removed %llu sections (%llu bytes) and %llu compiler ident sections (%llu bytes); "
               "%llu objects stripped%s, %llu left out%s\n",
               static_cast<unsigned long long>(summary.sections), static_cast<unsigned long long>(summary.bytes),
               static_cast<unsigned long long>(summary.ident_sections),
               static_cast<unsigned long long>(summary.ident_bytes), static_cast<unsigned long long>(summary.stripped),
               members_part(summary.stripped_members).c_str(), static_cast<unsigned long long>(summary.left_out),
               members_part(summary.left_out_members).c_str());
  for (const auto& [name, bytes] : summary.sources)
    std::fprintf(out, "sectrim:   %llu bytes from %s\n", static_cast<unsigned long long>(bytes), name.c_str());
}
