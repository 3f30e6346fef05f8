#include "containers/list.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

std::vector<int> contents(const cursor_list<int>& l) { return std::vector<int>(l.begin(), l.end()); }

// What a cursor walk gives.
std::vector<int> walked(cursor_list<int>& l) {
  std::vector<int> out;
  l.rewind();
  while (l.next()) out.push_back(l.current());
  return out;
}

TEST(CursorList, NewListIsEmpty) {
  cursor_list<const char*> l;
  EXPECT_TRUE(l.is_empty());
  EXPECT_EQ(l.count(), 0u);
  EXPECT_EQ(l.current(), nullptr);
  EXPECT_FALSE(l.next());
  EXPECT_EQ(l.current(), nullptr);
}

TEST(CursorList, InsertsAppendAndWalksKeepOrder) {
  cursor_list<int> l;
  for (int v : {10, 20, 30}) l.insert(v);
  EXPECT_EQ(l.count(), 3u);
  EXPECT_EQ(walked(l), (std::vector<int>{10, 20, 30}));
  // A finished walk leaves the cursor on the last element, where inserting appends.
  EXPECT_EQ(l.current(), 30);
  EXPECT_FALSE(l.next());
  EXPECT_EQ(l.current(), 30);
  l.insert(40);
  EXPECT_EQ(contents(l), (std::vector<int>{10, 20, 30, 40}));
  // After a rewind an insert goes first; one in the middle goes after the cursor.
  l.rewind();
  l.insert(50);
  l.next();
  l.insert(60);
  EXPECT_EQ(walked(l), (std::vector<int>{50, 10, 60, 20, 30, 40}));
  EXPECT_FALSE(l.is_empty());
}

TEST(CursorList, SetCurrentReplacesTheElementUnderTheCursor) {
  cursor_list<std::string_view> l;
  l.insert("a");
  l.insert("b");
  l.rewind();
  l.next();
  l.set_current("e");
  EXPECT_EQ(std::vector<std::string_view>(l.begin(), l.end()), (std::vector<std::string_view>{"e", "b"}));
  EXPECT_EQ(l.count(), 2u);
}

TEST(CursorListDeathTest, SetCurrentBeforeTheFirstElement) {
  cursor_list<int> l;
  EXPECT_DEATH(l.set_current(1), "Assertion failed: cursor_ != 0");
  l.insert(1);
  l.rewind();
  EXPECT_DEATH(l.set_current(2), "Assertion failed: cursor_ != 0");
}

}  // namespace
