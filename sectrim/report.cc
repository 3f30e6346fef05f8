/*
 * Prints the dependency map and the lists of used and unused sections to standard output, as
 * nested tags with one FILE element per object. The map goes straight through each object's
 * sections and the graph, while the other two share one routine that differs only in its tags and
 * in the list it asks for. All of them read the marks in the run, so marking must be finished
 * first.
 */
#include "sectrim/report.h"

#include <cstdio>

namespace {

void dump_sections(const analysis& run, const cursor_list<object_file*>& object_list, bool used) {
  std::fputs(used ? "\n<USED>\n" : "\n<UNUSED>\n", stdout);
  for (const object_file* obj : object_list) {
    // An object with no matching section still gets its FILE element, just an empty one.
    cursor_list<const char*> names = used ? object_used_sections(run, *obj) : object_unused_sections(run, *obj);
    std::printf("\t<FILE name=\"%s\">\n", obj->path.c_str());
    for (const char* name : names) std::printf("\t\t<SECTION>%s</SECTION>\n", name);
    std::fputs("\t</FILE>\n", stdout);
  }
  std::fputs(used ? "</USED>\n" : "</UNUSED>\n", stdout);
}

}  // namespace

void dump_dependency_map(const analysis& run, const cursor_list<object_file*>& object_list) {
  std::fputs("\n<MAP>\n", stdout);
  for (const object_file* obj : object_list) {
    std::printf("\t<FILE name=\"%s\">\n", obj->path.c_str());
    for (const object_section& section : obj->sections) {
      const section_node& node = run.graph[section.node];
      // Unwind data shows under its own name; its item lists what both need.
      std::printf("\t\t<SECTION name=\"%s\" color=%lu>\n", section.name,
                  static_cast<unsigned long>(node.color));
      if (!section.unwind_data)
        for (node_id dep : run.graph.depends(section.node)) std::printf("\t\t\t<DEPENDS>%s</DEPENDS>\n", run.graph[dep].name);
      std::fputs("\t\t</SECTION>\n", stdout);
    }
    std::fputs("\t</FILE>\n", stdout);
  }
  std::fputs("\n</MAP>\n", stdout);
  // Empties the buffer now, so that what other streams or processes write later cannot appear
  // ahead of the map.
  std::fflush(stdout);
}

void dump_used_sections(const analysis& run, const cursor_list<object_file*>& object_list) {
  dump_sections(run, object_list, true);
}

void dump_discarded_sections(const analysis& run, const cursor_list<object_file*>& object_list) {
  dump_sections(run, object_list, false);
}
