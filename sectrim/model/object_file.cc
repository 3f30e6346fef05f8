/*
 * Gives each copy the lowest-numbered slot that its case-folded base name has not claimed in
 * earlier calls.
 */
#include "sectrim/model/object_file.h"

#include <algorithm>

#include "common/text.h"
#include "common/toolname.h"

std::string copy_places::place(std::string_view name, std::string& subfolder) {
  subfolder.clear();
  std::string base(base_name(name));
  std::string folded = base;
  for (char& c : folded) c = fold(c);
  for (unsigned n = 1;; ++n) {
    // After "a/x.o", "b/X.o" fails on "1/x.o", claims "2/x.o" and keeps its own spelling in the
    // path.
    if (!taken_.insert(std::to_string(n) + "/" + folded).second) continue;
    if (n == 1) return folder_ + "/" + base;
    std::string sub = folder_ + "/" + std::to_string(n);
    // Subfolder 2 is reported once, however many names land there.
    if (std::find(made_.begin(), made_.end(), n) == made_.end()) {
      made_.push_back(n);
      subfolder = sub;
    }
    return sub + "/" + base;
  }
}
