/*
 * Pins the text helpers to ASCII rules and checks empty results and affixes longer than the text.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(SkipSpace, StopsAtFirstNonSpaceByte) {
  EXPECT_EQ(skip_space(""), "");
  EXPECT_EQ(skip_space(" \t\n\v\f\r"), "");
  EXPECT_EQ(skip_space(" \tx y"), "x y");
  EXPECT_EQ(skip_space("\xa0x"), "\xa0x");  // no byte above 127 is space
}

TEST(TextHelpers, CaseFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(equals_nocase("ObJ", "obj"));
  // These two bytes differ by 0x20, just as "A" and "a" do, so folding by that bit alone would
  // wrongly match them.
  EXPECT_FALSE(equals_nocase("\xc4", "\xe4"));
  EXPECT_TRUE(ends_with_nocase("B.OBJ", ".obj"));
  EXPECT_FALSE(ends_with_nocase("o", ".o"));
}

TEST(TextHelpers, TrimRightAndAffixes) {
  EXPECT_EQ(trim_right("ab \t\r\n"), "ab");
  EXPECT_EQ(trim_right(" \n"), "");
  EXPECT_TRUE(starts_with("abc", "ab"));
  // An affix longer than the text must give false without reading outside it.
  EXPECT_FALSE(starts_with("a", "ab"));
  EXPECT_TRUE(ends_with("abc", "bc"));
  EXPECT_FALSE(ends_with("c", "bc"));
}

}  // namespace
