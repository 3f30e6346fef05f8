#include "containers/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

int values[5] = {10, 20, 30, 40, 50};

std::vector<int> contents(cursor_list* l) {
  std::vector<int> out;
  list_for_each<int>(l, [&](int* v) { out.push_back(*v); });
  return out;
}

TEST(CursorList, NewListIsEmpty) {
  list_ptr l(list_create());
  EXPECT_EQ(list_is_empty(l.get()), 1);
  EXPECT_EQ(list_count(l.get()), 0u);
  EXPECT_EQ(list_current(l.get()), nullptr);
  EXPECT_EQ(list_next(l.get()), 0);
  EXPECT_EQ(l->curr, l->top);
}

TEST(CursorList, InsertsAppendAndWalksKeepOrder) {
  list_ptr l(list_create());
  for (int i = 0; i < 3; ++i) list_insert(l.get(), &values[i]);
  EXPECT_EQ(list_count(l.get()), 3u);
  EXPECT_EQ(contents(l.get()), (std::vector<int>{10, 20, 30}));
  // A finished walk leaves the cursor on the last element, where inserting appends.
  EXPECT_EQ(list_current(l.get()), &values[2]);
  EXPECT_EQ(list_next(l.get()), 0);
  EXPECT_EQ(list_current(l.get()), &values[2]);
  list_insert(l.get(), &values[3]);
  EXPECT_EQ(contents(l.get()), (std::vector<int>{10, 20, 30, 40}));
  // After a rewind an insert goes first.
  list_rewind(l.get());
  list_insert(l.get(), &values[4]);
  EXPECT_EQ(contents(l.get()), (std::vector<int>{50, 10, 20, 30, 40}));
  EXPECT_EQ(list_is_empty(l.get()), 0);
}

TEST(CursorList, SetCurrentReplacesTheElementUnderTheCursor) {
  list_ptr l(list_create());
  list_insert(l.get(), &values[0]);
  list_insert(l.get(), &values[1]);
  list_rewind(l.get());
  list_next(l.get());
  list_set_current(l.get(), &values[4]);
  EXPECT_EQ(contents(l.get()), (std::vector<int>{50, 20}));
  EXPECT_EQ(list_count(l.get()), 2u);
}

TEST(CursorList, EraseRemovesTheFirstElement) {
  list_ptr l(list_create());
  for (int i = 0; i < 3; ++i) list_insert(l.get(), &values[i]);
  list_rewind(l.get());  // cursor on the sentinel
  list_erase(l.get());
  EXPECT_EQ(list_current(l.get()), &values[1]);
  list_rewind(l.get());
  list_next(l.get());  // cursor on the first element
  list_erase(l.get());
  EXPECT_EQ(list_current(l.get()), &values[2]);
  EXPECT_EQ(contents(l.get()), (std::vector<int>{30}));
  list_rewind(l.get());
  list_erase(l.get());  // the only element: the cursor falls back to the sentinel
  EXPECT_EQ(list_is_empty(l.get()), 1);
  EXPECT_EQ(l->curr, l->top);
  list_insert(l.get(), &values[0]);
  EXPECT_EQ(contents(l.get()), (std::vector<int>{10}));
  EXPECT_EQ(values[0], 10);  // values are never touched
}

TEST(CursorListDeathTest, Assertions) {
  EXPECT_DEATH(list_insert(nullptr, nullptr), "Assertion failed: src, file .*list.cc");
  EXPECT_DEATH(list_count(nullptr), "Assertion failed: src,");
  list_ptr l(list_create());
  EXPECT_DEATH(list_set_current(l.get(), &values[0]), "Assertion failed: src->curr != src->top");
  EXPECT_DEATH(list_erase(l.get()), "Assertion failed");  // empty
  list_insert(l.get(), &values[0]);
  list_insert(l.get(), &values[1]);  // cursor on the second element
  EXPECT_DEATH(list_erase(l.get()), "Assertion failed");
}

}  // namespace
