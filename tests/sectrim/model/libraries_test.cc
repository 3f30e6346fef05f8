// The search for -l as each linker searches: names, folders, machines.
#include "sectrim/model/libraries.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/objects.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using names = std::vector<std::string>;

TEST(LibrarySearch, AsTheLinkerSearches) {
  temp_dir dir;
  for (const char* folder : {"one", "two", "three"}) fs::create_directories(dir / folder);
  for (const char* file : {"one/libm.a", "two/libm.dll.a", "two/libz.a", "one/z.lib", "two/odd name.a", "three/libq.lib",
                           "three/q.dll"})
    write_file(dir / file, "x");
  std::vector<std::string> folders{dir / "one", dir / "two", dir / "three"};
  const uint16_t amd64 = 0x8664;
  EXPECT_EQ(find_library("m", false, folders, amd64), dir / "one/libm.a");  // the first folder first
  EXPECT_EQ(find_library("m", false, {dir / "two", dir / "one"}, amd64), dir / "two/libm.dll.a");
  EXPECT_EQ(find_library("z", false, folders, amd64), dir / "one/z.lib");
  EXPECT_EQ(find_library("z", true, folders, amd64), dir / "two/libz.a");  // -Bstatic: lib<name>.a alone
  EXPECT_EQ(find_library("q", false, folders, amd64), dir / "three/libq.lib");  // before the DLL
  EXPECT_EQ(find_library(":odd name.a", true, folders, amd64), dir / "two/odd name.a");
  EXPECT_EQ(find_library("none", false, folders, amd64), "");
  // A library of the other machine is passed over, as the linker passes it
  // over, for the next candidate.
  std::string i386_member = import_member("f", "f.dll");
  i386_member[6] = '\x4c';
  i386_member[7] = '\x01';
  write_file(dir / "one/libw.a", hand_made_archive({{"f.o", i386_member}}, {{"f", 0}}));
  write_file(dir / "two/libw.a", hand_made_archive({{"f.o", import_member("f", "f.dll")}}, {{"f", 0}}));
  EXPECT_EQ(find_library("w", false, folders, amd64), dir / "two/libw.a");
  EXPECT_EQ(find_library("w", false, folders, 0x14c), dir / "one/libw.a");
  // lld's names and order: no lib<name>.lib, <name>.lib under -Bstatic too,
  // any machine.
  const linker_traits& lld = traits_of(linker_flavor::lld);
  EXPECT_EQ(find_library("m", false, folders, amd64, lld), dir / "one/libm.a");
  EXPECT_EQ(find_library("z", true, folders, amd64, lld), dir / "one/z.lib");
  EXPECT_EQ(find_library("q", false, folders, amd64, lld), dir / "three/q.dll");
  EXPECT_EQ(find_library("q", true, folders, amd64, lld), "");
  EXPECT_EQ(find_library("w", false, folders, amd64, lld), dir / "one/libw.a");
  EXPECT_EQ(linker_search_folders("SEARCH_DIR(\"=/usr/x86_64-w64-mingw32/lib\"); SEARCH_DIR(\"/opt/lib\");", "/root"),
            (names{"/root/usr/x86_64-w64-mingw32/lib", "/opt/lib"}));
}

}  // namespace
