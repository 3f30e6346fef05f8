#include "containers/list.h"

#include "common/check.h"

cursor_list* list_create() {
  list_node* sentinel = new list_node{nullptr, nullptr};
  return new cursor_list{sentinel, sentinel};
}

void list_destroy(cursor_list* src) {
  CHECK(src);
  list_node* node = src->top;
  while (node) {
    list_node* next = node->next;
    delete node;
    node = next;
  }
  delete src;
}

list_node* list_insert(cursor_list* src, void* value) {
  CHECK(src);
  list_node* node = new list_node{value, src->curr->next};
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

void list_erase(cursor_list* src) {
  CHECK(src);
  list_node* first = src->top->next;
  CHECK(first != nullptr);
  CHECK(src->curr == src->top || src->curr == first);
  src->top->next = first->next;
  src->curr = first->next ? first->next : src->top;
  delete first;
}
