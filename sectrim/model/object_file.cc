#include "sectrim/model/object_file.h"

#include <unordered_map>
#include <unordered_set>

#include "common/text.h"
#include "common/toolname.h"

namespace {

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

}  // namespace

void make_stripped_paths_unique(const std::vector<object_file*>& object_list, std::string_view output_name,
                                const std::set<file_id>& inputs) {
  std::unordered_set<std::string> taken;
  std::unordered_map<std::string, unsigned> next_number;  // per folded base name
  for (object_file* obj : object_list)
    if (!obj->archive) taken.insert(folded(obj->path));
  auto free_name = [&](const std::string& path) {
    if (!taken.insert(folded(path)).second) return false;
    std::optional<file_id> id = identify_file(path);
    return !id || !inputs.count(*id);
  };
  for (object_file* obj : object_list) {
    std::string_view base = base_name(obj->archive ? obj->member : obj->path);
    obj->stripped_path.assign(output_name).append(".-").append(base);
    if (free_name(obj->stripped_path)) continue;
    unsigned& n = next_number.try_emplace(folded(base), 2).first->second;
    do {
      obj->stripped_path.assign(output_name).append(".-").append(std::to_string(n++)).append("-").append(base);
    } while (!free_name(obj->stripped_path));
  }
}
