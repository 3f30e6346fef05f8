#include "sectrim/model/object_file.h"

#include <algorithm>

#include "common/text.h"
#include "common/toolname.h"

std::string copy_places::place(std::string_view name, std::vector<std::string>& subfolders) {
  subfolders.clear();
  std::string base(base_name(name));
  std::string folded = base;
  for (char& c : folded) c = fold(c);
  // Spread, copies that are written side by side go into folders of their
  // own: each folder takes one file at a time.
  std::string top = folder_;
  unsigned bucket = 0;
  if (spread_ > 0) {
    bucket = 1 + next_++ % spread_;
    top += "/s" + std::to_string(bucket);
    if (spread_made_.insert(bucket).second) subfolders.push_back(top);
  }
  for (unsigned n = 1;; ++n) {
    if (!taken_.insert(std::to_string(bucket) + "/" + std::to_string(n) + "/" + folded).second) continue;
    if (n == 1) return top + "/" + base;
    std::string sub = top + "/" + std::to_string(n);
    if (made_.insert({bucket, n}).second) subfolders.push_back(sub);
    return sub + "/" + base;
  }
}
