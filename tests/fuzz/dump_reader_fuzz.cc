// The dump reader on any bytes: it may refuse them, never crash on them.
// The input's first line names the objects, separated by "|"; the rest is
// the dump.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/line_reader.h"
#include "sectrim/analysis.h"
#include "sectrim/decision.h"
#include "sectrim/dump_reader.h"
#include "sectrim/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t feed = input.find('\n');
  if (feed == std::string::npos) return 0;
  std::string names = input.substr(0, feed);
  std::string dump = input.substr(feed + 1);

  cursor_list<std::string_view> removals;
  removals.insert(".eh_frame");
  cursor_list<object_file*> object_list;
  std::vector<std::unique_ptr<object_file>> objects;
  for (size_t start = 0; start <= names.size();) {
    size_t bar = names.find('|', start);
    if (bar == std::string::npos) bar = names.size();
    objects.emplace_back(new object_file);
    objects.back()->path = names.substr(start, bar - start);
    object_list.insert(objects.back().get());
    start = bar + 1;
  }

  std::FILE* stream = dump.empty() ? std::tmpfile() : fmemopen(dump.data(), dump.size(), "rb");
  if (!stream) return 0;
  line_reader lines(stream);
  dump_cursor cursor(lines);
  analysis run(removals);
  std::string error;
  bool ok = true;
  for (auto& obj : objects) ok = ok && read_section_list(obj.get(), cursor, run, error);
  ok = ok && read_dump_end(cursor, error);
  if (ok) {
    // Two readers, so that a share of the objects that does not begin at the
    // first one is read too.
    ok = read_relocations(object_list, [&dump] { return fmemopen(dump.data(), dump.size(), "rb"); }, run, error, 2);
  }
  std::fclose(stream);
  if (!ok) return 0;
  mark_item(run, "main", MARK_ROOT);
  for (auto& obj : objects) decide_object(run, *obj);
  std::FILE* sink = std::fopen("/dev/null", "w");
  std::FILE* saved = stdout;
  stdout = sink;
  dump_dependency_map(run, object_list);
  dump_discarded_sections(run, object_list);
  stdout = saved;
  std::fclose(sink);
  return 0;
}
