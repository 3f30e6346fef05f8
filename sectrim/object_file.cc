/*
 * Keeps the record of each object file: its state, its path and the path for its stripped copy. A
 * new record gets a stripped path built from the output name and its own base name, which may
 * clash with another's. make_stripped_paths_unique settles clashes over the whole list, so it has
 * to run after all records are in it and before the paths are used.
 */
#include "sectrim/object_file.h"

#include <unordered_map>
#include <unordered_set>

#include "common/check.h"
#include "common/toolname.h"

object_file::~object_file() { list_destroy(sections); }

object_file* object_file_new(const char* path, std::string_view output_name) {
  CHECK(path);
  auto* src = new object_file{OBJ_UNTOUCHED, path, {}, list_create(), false, false};
  src->stripped_path.append(output_name).append(".-").append(base_name(path));
  return src;
}

int object_file_state(const object_file* src) {
  CHECK(src);
  return src->state;
}

void object_file_set_state(object_file* src, int state) {
  CHECK(src);
  src->state = state;
}

const char* object_file_path(const object_file* src) {
  CHECK(src);
  return src->path;
}

const std::string& object_file_stripped_path(const object_file* src) {
  CHECK(src);
  return src->stripped_path;
}

namespace {

// For comparison only: the paths themselves keep their case, and bytes outside A to Z stay as they
// are.
std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

void make_stripped_paths_unique(cursor_list* object_list, std::string_view output_name) {
  std::unordered_set<std::string> taken;
  std::unordered_map<std::string, unsigned> next_number;  // per folded base name
  // All input paths are taken before any stripped path is tried, so a copy cannot get the name of
  // an input later in the list.
  list_for_each<object_file>(object_list, [&](object_file* obj) { taken.insert(folded(obj->path)); });
  list_for_each<object_file>(object_list, [&](object_file* obj) {
    if (taken.insert(folded(obj->stripped_path)).second) return;
    std::string_view base = base_name(obj->path);
    unsigned& n = next_number.try_emplace(folded(base), 2).first->second;
    // With output app.exe and base names x.o, X.o and x.o, the results are app.exe.-x.o,
    // app.exe.-2-X.o and app.exe.-3-x.o. A number whose name is taken is skipped.
    do {
      obj->stripped_path.assign(output_name).append(".-").append(std::to_string(n++)).append("-").append(base);
    } while (!taken.insert(folded(obj->stripped_path)).second);
  });
}
