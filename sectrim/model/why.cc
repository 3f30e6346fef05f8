#include "sectrim/model/why.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "sectrim/model/symbol_table.h"

namespace {

constexpr uint32_t NONE = reach_tree::NONE;

std::string describe(const analysis& run, node_id n) {
  const object_file& obj = *run.objects[run.graph.object(n)];
  return std::string(section_of(obj, n).name) + " (" + obj.display_name() + ")";
}

// A C++ name as the source writes it; empty for a name that is no mangled
// C++ name.
std::string demangled(std::string_view symbol) {
  if (symbol.size() < 3 || symbol.substr(0, 2) != "_Z") return {};
  std::string text(symbol);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(text.c_str(), nullptr, nullptr, &status),
                                                    &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string();
}

// A demangled function's name without its parameter list and what follows
// it ("ns::f(int) const" -> "ns::f"); the name itself when it has none.
std::string_view without_parameters(std::string_view name) {
  size_t end = name.rfind(')');
  if (end == std::string_view::npos) return name;
  int depth = 0;
  for (size_t i = end + 1; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) return name.substr(0, i);
  }
  return name;
}

// Whether a symbol's name, demangled, is `asked`: in full ("ns::f(int)"),
// or without its parameters, which names every overload ("ns::f").
class cpp_names {
 public:
  explicit cpp_names(std::string_view asked) : asked_(asked) {}
  bool match(std::string_view symbol) {
    if (symbol.size() < 3 || symbol.substr(0, 2) != "_Z") return false;
    auto [at, fresh] = known_.try_emplace(std::string(symbol), false);
    if (fresh) {
      std::string plain = demangled(symbol);
      at->second = !plain.empty() && (plain == asked_ || without_parameters(plain) == asked_);
    }
    return at->second;
  }

 private:
  std::string_view asked_;
  std::unordered_map<std::string, bool> known_;
};

// The sections that `name` names, each once, in the objects' order; with
// `cpp`, C++ names as the source writes them too.
std::vector<node_id> named_sections(const analysis& run, std::string_view name, bool cpp) {
  std::vector<node_id> out;
  auto add = [&](node_id n) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  auto asked = [name](std::string_view form) { return form == name; };
  cpp_names names(name);
  auto symbol_form = [&](std::string_view form) { return form == name || (cpp && names.match(form)); };
  for (const object_file* obj : run.objects)
    if (obj->analysed) each_named_section(run, *obj, symbol_form, asked, [&](node_id n, std::string_view) { add(n); });
  return out;
}

}  // namespace

reach_tree build_reach_tree(const analysis& run) {
  reach_tree tree;
  tree.parent.assign(run.graph.size(), NONE);
  tree.start.assign(run.graph.size(), NONE);
  std::vector<bool> seen(run.graph.size(), false);
  std::vector<node_id> queue;
  auto visit_starts = [&](bool kept) {
    for (uint32_t i = 0; i < run.root_starts.size(); ++i) {
      const analysis::root_start& s = run.root_starts[i];
      if ((s.reason == analysis::root_start::why::kept) != kept || seen[s.node]) continue;
      seen[s.node] = true;
      tree.start[s.node] = i;
      queue.push_back(s.node);
    }
  };
  visit_starts(false);
  visit_starts(true);
  for (size_t at = 0; at < queue.size(); ++at) {
    node_id n = queue[at];
    auto reach = [&](node_id target) {
      if (seen[target]) return;
      seen[target] = true;
      tree.parent[target] = n;
      queue.push_back(target);
    };
    run.graph.each_edge(n, reach, [&run](node_id from, auto& to) { section_targets(run, from, to); });
  }
  return tree;
}

std::string start_line(const analysis& run, const analysis::root_start& s) {
  switch (s.reason) {
    case analysis::root_start::why::symbol:
      return "root " + s.name + ": " + describe(s.because);
    case analysis::root_start::why::section:
      return "root section " + describe(run, s.node);
    case analysis::root_start::why::walk:
      return "kept for the linker's walk: " + s.name;
    case analysis::root_start::why::kept:
      break;
  }
  return "kept by the linker: " + describe(run, s.node);
}


// As --save matches: C++ names are --why's alone.
bool names_anything(const analysis& run, std::string_view name) { return !named_sections(run, name, false).empty(); }

std::vector<std::string> explain(const analysis& run, std::string_view name, const link_plan& plan) {
  std::vector<std::string> lines;
  std::string head = "why " + std::string(name) + ": ";
  if (!run.complete) return {head + "not known: the objects were linked untouched"};
  std::vector<node_id> matches = named_sections(run, name, true);
  if (matches.empty()) return {head + "nothing in the link is named so"};
  reach_tree tree = build_reach_tree(run);
  for (node_id n : matches) {
    lines.push_back(head + describe(run, n));
    const object_file& obj = *run.objects[run.graph.object(n)];
    // Kept by the marks, but its object goes whole.
    if (section_used(run, n) && !plan.keeps(obj, static_cast<size_t>(obj.number_of(n) - 1))) {
      lines.push_back("  removed: its object is left out of the link");
      continue;
    }
    section_kind kind = run.graph.kind(n);
    if (tree.parent[n] == NONE && tree.start[n] == NONE) {
      if (kind == section_kind::kept)
        lines.push_back("  kept: a section the linker keeps");
      else if (kind == section_kind::debug && section_used(run, n))
        lines.push_back("  kept: debug information");
      else if (section_used(run, n))
        lines.push_back("  kept: it comes with its library member");
      else
        lines.push_back("  removed: nothing reaches it");
      continue;
    }
    if (kind == section_kind::kept && tree.start[n] != NONE &&
        run.root_starts[tree.start[n]].reason == analysis::root_start::why::kept) {
      lines.push_back("  kept: a section the linker keeps");
      continue;
    }
    std::vector<node_id> chain;
    for (node_id at = n; at != NONE; at = tree.parent[at]) {
      chain.push_back(at);
      if (tree.start[at] != NONE) break;
    }
    std::reverse(chain.begin(), chain.end());
    const analysis::root_start& first = run.root_starts[tree.start[chain.front()]];
    lines.push_back("  " + start_line(run, first));
    size_t from = first.reason == analysis::root_start::why::symbol ? 0 : 1;
    for (size_t i = from; i < chain.size(); ++i) lines.push_back("  " + describe(run, chain[i]));
  }
  return lines;
}
