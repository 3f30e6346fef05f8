// A singly linked list of untyped value pointers with a sentinel head and one
// built-in cursor. All traversal goes through that cursor:
//   list_rewind(l); while (list_next(l)) use(list_current(l));
// The list owns its nodes, never the values.
#pragma once

#include <cstdint>
#include <memory>

struct list_node {
  void* value;
  list_node* next;
};

struct cursor_list {
  list_node* top;   // the sentinel, never an element
  list_node* curr;  // the cursor: the sentinel or an element, never null
};

cursor_list* list_create();
void list_destroy(cursor_list* src);
// Links a new node after the cursor and moves the cursor onto it; on a list
// walked to its end this appends.
list_node* list_insert(cursor_list* src, void* value);
void list_rewind(cursor_list* src);
// Moves the cursor to the next element; returns 0 (cursor unmoved) at the end.
int list_next(cursor_list* src);
void* list_current(cursor_list* src);
void list_set_current(cursor_list* src, void* value);
int list_is_empty(cursor_list* src);
uint32_t list_count(cursor_list* src);
// Removes the first element; the cursor must stand on the sentinel or on the
// first element and moves to the element that followed (or the sentinel).
void list_erase(cursor_list* src);

struct list_deleter {
  void operator()(cursor_list* src) const { list_destroy(src); }
};
using list_ptr = std::unique_ptr<cursor_list, list_deleter>;

// Calls f with each value, cast to T*, in list order.
template <class T, class F>
void list_for_each(cursor_list* src, F&& f) {
  list_rewind(src);
  while (list_next(src)) f(static_cast<T*>(list_current(src)));
}
