// What the run makes of the link, decided from the analysis: what each
// object and library member becomes, and under which name the linker finds
// each file that is not its own. The records of the inputs stay as they
// were read; the driver carries the plan out, and the summary, the reports
// and the link command read it. The empty plan is the link of the inputs as
// given: the fallback.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "sectrim/format/coff_writer.h"
#include "sectrim/model/object_file.h"

struct library;

// What becomes of one object or member, decided from the analysis alone.
struct object_plan {
  object_state state = object_state::untouched;
  copy_plan copy;  // stripped: what its copy leaves out and changes
  // Undefined names that its copy keeps though nothing that stays uses
  // them: they pull in members that must come as in the plain link.
  std::vector<std::string> anchors;
};

struct link_plan {
  std::vector<object_plan> objects;  // per object of the analysis (object_file::id); empty: all untouched
  // Files the linker finds under a name of the run's: a copy, or a second
  // name of the file itself (import data, so the DLLs load in order).
  std::unordered_map<const object_file*, std::string> object_paths;
  std::unordered_map<const library*, std::string> library_paths;

  bool empty() const { return objects.empty(); }
  object_state state(const object_file& obj) const {
    return objects.empty() ? object_state::untouched : objects[obj.id].state;
  }
  // Whether section k (from 0) of `obj` is in the link.
  bool keeps(const object_file& obj, size_t k) const {
    if (objects.empty()) return true;
    const object_plan& p = objects[obj.id];
    return p.state == object_state::untouched || (p.state == object_state::stripped && !p.copy.gone[k]);
  }
  // The name the linker finds the file under; null: its own.
  const std::string* path_of(const object_file& obj) const { return find(object_paths, &obj); }
  const std::string* path_of(const library& lib) const { return find(library_paths, &lib); }
  // Whether the link differs from the plain one: a file under another
  // name, or an object of the command line left out.
  bool links_copies(const std::vector<object_file*>& run_objects) const {
    if (!object_paths.empty() || !library_paths.empty()) return true;
    for (const object_file* obj : run_objects)
      if (!obj->lib && state(*obj) == object_state::dropped) return true;
    return false;
  }

 private:
  template <typename Map, typename Key>
  static const std::string* find(const Map& map, Key key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  }
};
