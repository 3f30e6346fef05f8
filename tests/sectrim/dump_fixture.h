// Objects, an analysis and a dump stream made from dump text, for the tests
// of the dump readers and the reports.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/line_reader.h"
#include "sectrim/dump_reader.h"
#include "sectrim/graph.h"
#include "sectrim/object_file.h"
#include "tests/support/dump_text.h"
#include "tests/support/temp_dir.h"

struct dump_fixture {
  explicit dump_fixture(const std::string& dump_text, std::vector<const char*> paths,
                        std::vector<const char*> removals = {}) {
    for (const char* r : removals) list_insert(removal_list.get(), const_cast<char*>(r));
    for (const char* p : paths) {
      objects.emplace_back(object_file_new(p, "a.exe"));
      list_insert(object_list.get(), objects.back().get());
    }
    stream = std::tmpfile();
    std::fwrite(dump_text.data(), 1, dump_text.size(), stream);
    std::rewind(stream);
    lines = std::make_unique<line_reader>(stream);
    reader = std::make_unique<dump_cursor>(*lines);
  }
  ~dump_fixture() { std::fclose(stream); }

  // Both read as the pipeline reads them; false with `error` set when the
  // dump cannot be followed.
  bool read_lists() {
    for (auto& obj : objects)
      if (!read_section_list(obj.get(), *reader, run, error)) return false;
    return read_dump_end(*reader, error);
  }
  bool read_all() {
    if (!read_lists()) return false;
    reader->rewind();
    return read_relocations(object_list.get(), *reader, run, error);
  }
  section_node* node(const char* key) { return static_cast<section_node*>(hashmap_find(run.section_map, key)); }
  std::vector<std::string> depends(const char* key) {
    std::vector<std::string> out;
    list_for_each<section_node>(node(key)->depends, [&](section_node* d) { out.push_back(d->name); });
    return out;
  }
  std::vector<std::string> pinned() {
    std::vector<std::string> out;
    list_for_each<section_node>(run.pinned_list, [&](section_node* d) { out.push_back(d->name); });
    return out;
  }

  list_ptr removal_list{list_create()};
  list_ptr object_list{list_create()};
  std::vector<std::unique_ptr<object_file>> objects;
  analysis run{removal_list.get()};
  std::FILE* stream;
  std::unique_ptr<line_reader> lines;
  std::unique_ptr<dump_cursor> reader;
  std::string error;
};

inline std::vector<std::string> sections_of(object_file* obj) {
  std::vector<std::string> out;
  list_for_each<const char>(obj->sections, [&](const char* s) { out.emplace_back(s); });
  return out;
}

inline std::string fixture(const char* name) { return read_file(std::string(SOURCE_DIR) + "/tests/fixtures/dump/" + name); }


