#include "sectrim/graph.h"

#include "common/check.h"

section_node* section_node_new(std::string_view name) {
  char* copy = new char[name.size() + 1];
  name.copy(copy, name.size());
  copy[name.size()] = '\0';
  return new section_node{0, false, copy, list_create(), 0};
}

void section_node_free(section_node* src) {
  CHECK(src);
  list_destroy(src->depends);
  delete[] src->name;
  delete src;
}

uint32_t section_node_get_color(const section_node* src) {
  CHECK(src);
  return src->color;
}

void section_node_set_color(section_node* src, uint32_t color) {
  CHECK(src);
  src->color = color;
}

const char* section_node_get_name(const section_node* src) {
  CHECK(src);
  return src->name;
}

cursor_list* section_node_get_depends(section_node* src) {
  CHECK(src);
  return src->depends;
}

void section_node_add_depend(section_node* src, section_node* dest) {
  CHECK(src && dest);
  list_rewind(src->depends);
  while (list_next(src->depends))
    if (list_current(src->depends) == dest) return;
  list_insert(src->depends, dest);
}

void mark_section(section_node* src, uint32_t bits) {
  CHECK(src);
  if ((src->color | bits) == src->color) return;
  src->color |= bits;
  list_rewind(src->depends);
  std::vector<section_node*> stack{src};
  while (!stack.empty()) {
    cursor_list* depends = stack.back()->depends;
    if (!list_next(depends)) {
      stack.pop_back();
      continue;
    }
    auto* dest = static_cast<section_node*>(list_current(depends));
    if ((dest->color | bits) == dest->color) continue;
    dest->color |= bits;
    list_rewind(dest->depends);
    stack.push_back(dest);
  }
}

size_t item_prefix_length(std::string_view text) {
  for (size_t i = std::size(item_prefix_table); i-- > 0;)
    if (text.substr(0, item_prefix_table[i].size()) == item_prefix_table[i])
      return item_prefix_table[i].size();
  return 0;
}

analysis::analysis(cursor_list* removals) : removal_list(removals) {}

analysis::~analysis() {
  if (section_map) hashmap_destroy(section_map);
  if (pinned_list) list_destroy(pinned_list);
  for (section_node& node : nodes) list_destroy(node.depends);
}

section_node* analysis::new_node(const char* name) {
  nodes.push_back(section_node{0, false, name, list_create(), 0});
  return &nodes.back();
}

void pin_section(analysis& run, section_node* node) {
  CHECK(node);
  if (node->pinned) return;
  node->pinned = true;
  list_insert(run.pinned_list, node);
}

section_node* find_section(const analysis& run, std::string_view key) {
  if (key.empty() || !run.section_map || (run.keys && !run.keys->may_contain(key))) return nullptr;
  return static_cast<section_node*>(hashmap_find(run.section_map, key));
}

void mark_item(analysis& run, std::string_view name, uint32_t bits) {
  if (section_node* node = find_section(run, name)) mark_section(node, bits);
}

edge_writer::edge_writer(analysis& run, section_node* src) : src_(src), stamp_(++run.last_stamp) {
  CHECK(src);
  // Stamp what the source depends on already; the walk leaves the cursor on
  // the last element, where inserting appends.
  list_rewind(src->depends);
  while (list_next(src->depends))
    static_cast<section_node*>(list_current(src->depends))->edge_stamp = stamp_;
}

void edge_writer::add(section_node* dest) {
  CHECK(dest);
  if (dest->edge_stamp == stamp_) return;
  dest->edge_stamp = stamp_;
  list_insert(src_->depends, dest);
}
