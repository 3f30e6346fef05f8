#include "sectrim/report.h"

#include <cstdio>

namespace {

cursor_list* classify(const analysis& run, object_file* obj, bool used) {
  cursor_list* out = list_create();
  list_for_each<const char>(obj->sections, [&](const char* key) {
    section_node* node = find_section(run, key);
    if (node && (node->color != 0) == used) list_insert(out, const_cast<char*>(node->name));
  });
  return out;
}

void dump_sections(const analysis& run, cursor_list* object_list, bool used) {
  std::fputs(used ? "\n<USED>\n" : "\n<UNUSED>\n", stdout);
  list_for_each<object_file>(object_list, [&](object_file* obj) {
    list_ptr names(classify(run, obj, used));
    std::printf("\t<FILE name=\"%s\">\n", obj->path.c_str());
    list_for_each<const char>(names.get(), [](const char* name) { std::printf("\t\t<SECTION>%s</SECTION>\n", name); });
    std::fputs("\t</FILE>\n", stdout);
  });
  std::fputs(used ? "</USED>\n" : "</UNUSED>\n", stdout);
}

}  // namespace

cursor_list* object_unused_sections(const analysis& run, object_file* obj) { return classify(run, obj, false); }

cursor_list* object_used_sections(const analysis& run, object_file* obj) { return classify(run, obj, true); }

void dump_dependency_map(const analysis& run, cursor_list* object_list) {
  std::fputs("\n<MAP>\n", stdout);
  list_for_each<object_file>(object_list, [&](object_file* obj) {
    std::printf("\t<FILE name=\"%s\">\n", obj->path.c_str());
    std::fflush(stdout);
    list_for_each<const char>(obj->sections, [&](const char* key) {
      section_node* node = find_section(run, key);
      if (!node) return;
      std::printf("\t\t<SECTION name=\"%s\" color=%lu>\n", node->name,
                  static_cast<unsigned long>(node->color));
      std::fflush(stdout);
      list_for_each<section_node>(node->depends, [](section_node* dep) {
        std::printf("\t\t\t<DEPENDS>%s</DEPENDS>\n", dep->name);
        std::fflush(stdout);
      });
      std::fputs("\t\t</SECTION>\n", stdout);
      std::fflush(stdout);
    });
    std::fputs("\t</FILE>\n", stdout);
    std::fflush(stdout);
  });
  std::fputs("\n</MAP>\n", stdout);
  std::fflush(stdout);
}

void dump_used_sections(const analysis& run, cursor_list* object_list) { dump_sections(run, object_list, true); }

void dump_discarded_sections(const analysis& run, cursor_list* object_list) {
  dump_sections(run, object_list, false);
}
