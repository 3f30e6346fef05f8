// Objects, an analysis and a dump stream made from dump text, for the tests
// of the dump readers and the reports.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/line_reader.h"
#include "sectrim/dump_reader.h"
#include "sectrim/analysis.h"
#include "sectrim/object_file.h"
#include "tests/support/dump_text.h"
#include "tests/support/temp_dir.h"

struct dump_fixture {
  explicit dump_fixture(const std::string& dump_text, std::vector<const char*> paths,
                        std::vector<const char*> removals = {}) {
    for (const char* r : removals) removal_list.insert(r);
    for (const char* p : paths) {
      objects.emplace_back(new object_file);
      objects.back()->path = p;
      object_list.insert(objects.back().get());
    }
    dump_path = dir / "dump";
    write_file(dump_path, dump_text);
    stream = std::fopen(dump_path.c_str(), "rb");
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
    return read_relocations(object_list, opener(), run, error, parts);
  }
  dump_opener opener() const {
    return [path = dump_path] { return std::fopen(path.c_str(), "rb"); };
  }
  const section_node* node(const char* key) { return find_section(run, key); }
  std::vector<std::string> depends(const char* key) {
    std::vector<std::string> out;
    run.graph.finish();
    for (node_id d : run.graph.depends(*find_node(run, key))) out.push_back(run.graph[d].name);
    return out;
  }
  std::vector<std::string> pinned() {
    std::vector<std::string> out;
    for (node_id d : run.pinned_list) out.push_back(run.graph[d].name);
    return out;
  }

  cursor_list<std::string_view> removal_list;
  cursor_list<object_file*> object_list;
  std::vector<std::unique_ptr<object_file>> objects;
  analysis run{removal_list};
  std::FILE* stream;
  std::unique_ptr<line_reader> lines;
  std::unique_ptr<dump_cursor> reader;
  std::string error;
  unsigned parts = 0;  // readers of the relocation blocks: one per processor
  temp_dir dir;
  std::string dump_path;
};

// The object's per-item section names.
inline std::vector<std::string> sections_of(const object_file* obj) {
  std::vector<std::string> out;
  for (const object_section& s : obj->sections) out.emplace_back(s.name);
  return out;
}

// The keys of the object's per-item sections.
inline std::vector<std::string> keys_of(const object_file* obj) {
  std::vector<std::string> out;
  for (const object_section& s : obj->sections) out.emplace_back(s.name + item_prefix_length(s.name));
  return out;
}

inline std::string fixture(const char* name) { return read_file(std::string(SOURCE_DIR) + "/tests/fixtures/dump/" + name); }


