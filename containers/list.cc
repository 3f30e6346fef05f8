/*
 * Singly linked lists of void pointers, each with its own cursor and a sentinel node at the top
 * that carries no value. Nodes and list heads are drawn from one shared pool of cells and go back
 * to it on erase or destroy. The values are bare pointers and are not freed here.
 */
#include "containers/list.h"

#include <memory>
#include <new>
#include <vector>

#include "common/check.h"

namespace {

// A large link holds millions of list nodes and lists; they come from blocks
// of equal cells instead of one allocation each, and go back to a free list.
union cell {
  list_node node;
  cursor_list list;
  cell* next_free;
};

class cell_pool {
 public:
  void* take() {
    if (!free_) refill();
    cell* c = free_;
    free_ = c->next_free;
    return c;
  }
  void give(void* p) {
    cell* c = static_cast<cell*>(p);
    // The link overwrites what the cell held, so anything still needed must be read out before the
    // call.
    c->next_free = free_;
    free_ = c;
  }

 private:
  void refill() {
    constexpr size_t kCells = 4096;
    blocks_.emplace_back(new cell[kCells]);
    // Runs backwards so that the free list hands the cells out in ascending address order.
    for (size_t i = kCells; i-- > 0;) give(&blocks_.back()[i]);
  }

  cell* free_ = nullptr;
  std::vector<std::unique_ptr<cell[]>> blocks_;
};

cell_pool& pool() {
  static cell_pool instance;
  return instance;
}

list_node* new_node(void* value, list_node* next) { return new (pool().take()) list_node{value, next}; }

}  // namespace

cursor_list* list_create() {
  list_node* sentinel = new_node(nullptr, nullptr);
  return new (pool().take()) cursor_list{sentinel, sentinel};
}

void list_destroy(cursor_list* src) {
  CHECK(src);
  list_node* node = src->top;
  while (node) {
    list_node* next = node->next;
    pool().give(node);
    node = next;
  }
  pool().give(src);
}

list_node* list_insert(cursor_list* src, void* value) {
  CHECK(src);
  list_node* node = new_node(value, src->curr->next);
  src->curr->next = node;
  src->curr = node;
  return node;
}

void list_rewind(cursor_list* src) {
  CHECK(src);
  src->curr = src->top;
}

int list_next(cursor_list* src) {
  CHECK(src);
  if (!src->curr->next) return 0;
  src->curr = src->curr->next;
  return 1;
}

void* list_current(cursor_list* src) {
  CHECK(src);
  return src->curr->value;
}

void list_set_current(cursor_list* src, void* value) {
  CHECK(src);
  CHECK(src->curr != src->top);
  src->curr->value = value;
}

int list_is_empty(cursor_list* src) {
  CHECK(src);
  return src->top->next == nullptr;
}

uint32_t list_count(cursor_list* src) {
  CHECK(src);
  uint32_t count = 0;
  for (list_node* node = src->top->next; node; node = node->next) ++count;
  return count;
}

// Removes the first value; the cursor must be before it or on it. With A, B, C and the cursor on
// A, B and C remain and the cursor is on B, so a list_next from there reaches C.
void list_erase(cursor_list* src) {
  CHECK(src);
  list_node* first = src->top->next;
  CHECK(first != nullptr);
  CHECK(src->curr == src->top || src->curr == first);
  src->top->next = first->next;
  src->curr = first->next ? first->next : src->top;
  pool().give(first);
}
