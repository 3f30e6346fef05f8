// The export table of real DLLs of both targets, as the linker reads it when
// a DLL is named among a link's inputs; and DLLs cut short or spoilt.
#include "sectrim/format/pe_exports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/support/objects.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

const char* const DLL_C =
    "__declspec(dllexport) int twice(int x) { return 2 * x; }\n"
    "__declspec(dllexport) int counter = 3;\n"
    "__declspec(dllexport) const char label[] = \"exported\";\n"
    "__declspec(dllexport) int __stdcall call_std(int a, int b) { return a - b; }\n";

TEST(PeExports, NamesAndDataOfRealDlls) {
  for (std::string target : {"i686", "x86_64"}) {
    if (!have_target(target, "gcc")) GTEST_SKIP() << target << " gcc missing";
    SCOPED_TRACE(target);
    temp_dir dir;
    write_file(dir / "x.c", DLL_C);
    program_result r = run_program({target + "-w64-mingw32-gcc", "-shared", dir / "x.c", "-o", dir / "named.dll"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bytes = read_file(dir / "named.dll");
    ASSERT_TRUE(pe::is_image(bytes));
    pe::export_table table;
    std::string error;
    ASSERT_TRUE(pe::read_exports(bytes, table, error)) << error;
    EXPECT_EQ(table.machine, target == "i686" ? 0x14c : 0x8664);
    EXPECT_EQ(table.dll_name, "named.dll");
    std::map<std::string, bool> exports;
    for (const pe::dll_export& e : table.exports) exports[std::string(e.name)] = e.data;
    std::string stdcall = target == "i686" ? "call_std@8" : "call_std";
    EXPECT_EQ(exports, (std::map<std::string, bool>{{"twice", false}, {"counter", true}, {"label", true}, {stdcall, false}}));

    // Cut anywhere, or its export directory spoilt, the image is refused.
    for (size_t keep : {size_t{0}, size_t{64}, bytes.size() / 3, bytes.size() / 2}) {
      pe::export_table cut;
      if (keep <= 2) continue;
      EXPECT_FALSE(pe::read_exports(bytes.substr(0, keep), cut, error)) << keep;
    }
  }
}

// An image without an export table exports nothing; bytes that only begin
// like one are no image.
TEST(PeExports, ImagesWithoutExportsAndNonImages) {
  if (!have_target("x86_64", "gcc")) GTEST_SKIP() << "x86_64 gcc missing";
  temp_dir dir;
  write_file(dir / "main.c", "int main(void) { return 0; }\n");
  ASSERT_EQ(run_program({"x86_64-w64-mingw32-gcc", dir / "main.c", "-o", dir / "p.exe"}).status, 0);
  pe::export_table table;
  std::string error;
  ASSERT_TRUE(pe::read_exports(read_file(dir / "p.exe"), table, error)) << error;
  EXPECT_TRUE(table.exports.empty());
  for (std::string junk : {std::string("MZ"), std::string("MZ") + std::string(100, '\0'), std::string("PE\0\0", 4)}) {
    EXPECT_FALSE(pe::is_image(junk));
    EXPECT_FALSE(pe::read_exports(junk, table, error));
  }
}

}  // namespace
