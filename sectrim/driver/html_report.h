// --report=FILE: one self-contained HTML page on the link (no network, no
// outside script). Treemaps of the code and data by library and object,
// before sectrim and after; the largest libraries and objects; what went;
// and for each section that stays, the chain that keeps it, on a click.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sectrim/model/analysis.h"
#include "sectrim/model/link_plan.h"

// What the page shows, in plain data.
struct link_report {
  struct section {
    std::string name;
    uint64_t size = 0;
    uint32_t object = 0;      // in `objects`
    bool stays = false;
    int64_t parent = -1;      // the section that reached it first, in `sections`
    int64_t start = -1;       // for the first of a chain: its line, in `starts`
    bool listed = true;       // a section of the map, not only a step of a chain
  };
  struct object {
    std::string name;         // its file, or its member's name
    uint32_t group = 0;       // in `groups`
    uint64_t before = 0, after = 0;
  };
  struct group {
    std::string name;         // a library's file, or "objects of the link"
    uint64_t before = 0, after = 0;
  };
  std::string output;
  std::string untouched;      // why the objects were linked untouched, or empty
  std::vector<group> groups;
  std::vector<object> objects;
  std::vector<section> sections;
  std::vector<std::string> starts;
};

// The link as the analysis decided it (object states set). `untouched`: why
// the objects were linked as they are, or empty.
link_report collect_report(const analysis& run, const link_plan& plan, const std::string& output,
                           const std::string& untouched);

// The page for the report.
std::string html_page(const link_report& report);

// Writes the page to `path`; false, with the reason, when it cannot.
bool write_report(const std::string& path, const link_report& report, std::string& error);
