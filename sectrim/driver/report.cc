#include "sectrim/driver/report.h"

#include <algorithm>
#include <cstdio>

namespace {

// Objects are listed always, library members only where they hold a
// section that reports list: the link pulls in many that hold none.
bool listed(const analysis& run, const object_file& obj) {
  if (!obj.lib) return true;
  for (size_t k = 0; k < obj.section_count(); ++k)
    if (is_reported(run, obj.node_at(k))) return true;
  return false;
}

void print_name(const char* format, std::string_view name) {
  std::printf(format, static_cast<int>(name.size()), name.data());
}

void dump_sections(const analysis& run, const std::vector<object_file*>& object_list, bool used) {
  std::fputs(used ? "\n<USED>\n" : "\n<UNUSED>\n", stdout);
  for (const object_file* obj : object_list) {
    if (!listed(run, *obj)) continue;
    std::vector<std::string_view> names = used ? object_used_sections(run, *obj) : object_unused_sections(run, *obj);
    print_name("\t<FILE name=\"%.*s\">\n", obj->display_name());
    for (std::string_view name : names) print_name("\t\t<SECTION>%.*s</SECTION>\n", name);
    std::fputs("\t</FILE>\n", stdout);
  }
  std::fputs(used ? "</USED>\n" : "</UNUSED>\n", stdout);
}

// The item sections that an item refers to, itself and what goes with it
// included, each once, in the order first met.
std::vector<node_id> item_depends(const analysis& run, node_id n) {
  std::vector<node_id> out;
  auto add = [&](node_id target) {
    if (target != n && run.graph.kind(target) == section_kind::item &&
        std::find(out.begin(), out.end(), target) == out.end())
      out.push_back(target);
  };
  section_targets(run, n, add);
  for (node_id child : run.graph.children(n)) section_targets(run, child, add);
  return out;
}

std::string_view name_of(const analysis& run, node_id n) { return section_of(*run.objects[run.graph.object(n)], n).name; }

}  // namespace

void dump_dependency_map(const analysis& run, const std::vector<object_file*>& object_list) {
  std::fputs("\n<MAP>\n", stdout);
  for (const object_file* obj : object_list) {
    if (!listed(run, *obj)) continue;
    print_name("\t<FILE name=\"%.*s\">\n", obj->display_name());
    for (size_t k = 0; k < obj->section_count(); ++k) {
      node_id n = obj->node_at(k);
      if (!is_reported(run, n)) continue;
      std::printf("\t\t<SECTION name=\"%.*s\" color=%lu>\n", static_cast<int>(name_of(run, n).size()),
                  name_of(run, n).data(), static_cast<unsigned long>(run.graph.marks(n)));
      // Unwind data shows under its own name; its item lists what both need.
      if (run.graph.kind(n) == section_kind::item)
        for (node_id dep : item_depends(run, n)) print_name("\t\t\t<DEPENDS>%.*s</DEPENDS>\n", name_of(run, dep));
      std::fputs("\t\t</SECTION>\n", stdout);
    }
    std::fputs("\t</FILE>\n", stdout);
  }
  std::fputs("\n</MAP>\n", stdout);
  std::fflush(stdout);
}

void dump_used_sections(const analysis& run, const std::vector<object_file*>& object_list) {
  dump_sections(run, object_list, true);
}

void dump_discarded_sections(const analysis& run, const std::vector<object_file*>& object_list) {
  dump_sections(run, object_list, false);
}
