// The members that sectrim finds the link pulls in are those that the
// linker loads, in its order (GNU ld's map, lld's log), for link lines made
// at random over libraries whose members refer to each other: orders,
// groups, -e, -u, --require-defined, --defsym, --wrap, --whole-archive, weak
// and common symbols, data imported through __imp_.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "sectrim/driver/command_line.h"
#include "sectrim/driver/pipeline.h"
#include "sectrim/driver/tool_runner.h"
#include "sectrim/model/analysis.h"
#include "tests/e2e/toolchain_fixture.h"
#include "tests/support/objects.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;

constexpr int LIBRARIES = 3;
constexpr int MEMBERS = 5;

std::string symbol(int lib, int member) { return "f" + std::to_string(lib) + std::to_string(member); }

struct walk_property : testing::Test {
  temp_dir dir;
  std::mt19937 random{12345};

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }

  // Member m of library l: defines its own function (and for some the
  // wrapper of "w", "w" itself, or the import pointer of a data symbol),
  // refers to up to two functions of any library, strongly or weakly, and
  // may hold a common symbol.
  std::string member_source(int l, int m) {
    std::string name = symbol(l, m), refs;
    int count = pick(3);
    for (int i = 0; i < count; ++i) {
      std::string target = symbol(pick(LIBRARIES), pick(MEMBERS));
      if (target == name) continue;
      if (pick(5) == 0) refs += "\t.weak " + target + "\n";
      refs += "\t.quad " + target + "\n";
    }
    std::string extra;
    if (l == 0 && m == 1) extra = item(".text$w", "w");
    if (l == 2 && m == 3) extra = item(".text$wrap_w", "__wrap_w", {"__real_w"});
    if (pick(4) == 0) extra += "\t.comm shared_" + std::to_string(pick(3)) + ", 8\n";
    if (pick(4) == 0) extra += "\t.quad w\n";
    // f10 is a COMDAT: dup.o defines it too.
    std::string comdat = name == "f10" ? "\t.linkonce discard\n" : "";
    return "\t.section .text$" + name + ",\"x\"\n" + comdat + "\t.globl " + name + "\n" + name + ":\n" + refs + extra;
  }

  void SetUp() override {
    if (!have_target("x86_64", "ld") || !have_target("x86_64", "ar")) GTEST_SKIP() << "x86_64 tools missing";
    std::string error;
    for (int l = 0; l < LIBRARIES; ++l) {
      args_t ar{"x86_64-w64-mingw32-ar", "rcs", dir / ("lib" + std::to_string(l) + ".a")};
      for (int m = 0; m < MEMBERS; ++m) {
        std::string path = dir / ("m" + std::to_string(l) + std::to_string(m) + ".o");
        ASSERT_TRUE(assemble("x86_64", member_source(l, m), path, error)) << error;
        ar.push_back(path);
      }
      // A member that only the name of a data symbol imported from it
      // asks for.
      if (l == 1) {
        std::string path = dir / "imp.o";
        ASSERT_TRUE(assemble("x86_64", "\t.data\n\t.globl __imp_data_x\n__imp_data_x:\n\t.quad 0\n", path, error));
        ar.push_back(path);
        // A second definition of f10 (its index entry comes second): only
        // the first member is loaded for it.
        path = dir / "dup.o";
        ASSERT_TRUE(assemble("x86_64", "\t.section .text$f10,\"x\"\n\t.linkonce discard\n\t.globl f10\nf10:\n\t.quad f21\n",
                             path, error));
        ar.push_back(path);
      }
      ASSERT_EQ(run_program(ar).status, 0);
    }
    std::string main = "\t.section .text$main,\"x\"\n\t.globl main\nmain:\n\t.quad data_x\n";
    for (int i = 0; i < 3; ++i) main += "\t.quad " + symbol(pick(LIBRARIES), pick(MEMBERS)) + "\n";
    ASSERT_TRUE(assemble("x86_64", main, dir / "main.o", error)) << error;
    ASSERT_TRUE(assemble("x86_64", "\t.text\n\t.globl other\nother:\n\t.quad " + symbol(2, 0) + "\n", dir / "other.o",
                         error))
        << error;
  }

  // A link line: main.o first, the libraries and other.o in some order,
  // some of them in a group, some options.
  args_t random_line() {
    args_t items{"other.o"};
    for (int l = 0; l < LIBRARIES; ++l) items.push_back("-l" + std::to_string(l));
    std::shuffle(items.begin(), items.end(), random);
    if (pick(2)) {
      size_t first = static_cast<size_t>(pick(static_cast<int>(items.size())));
      size_t last = first + static_cast<size_t>(pick(static_cast<int>(items.size() - first)));
      items.insert(items.begin() + static_cast<long>(last) + 1, "--end-group");
      items.insert(items.begin() + static_cast<long>(first), "--start-group");
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].rfind("-l", 0) == 0 && pick(6) == 0) {
        items.insert(items.begin() + static_cast<long>(i) + 1, "--no-whole-archive");
        items.insert(items.begin() + static_cast<long>(i), "--whole-archive");
        i += 2;
      }
    }
    // The entry point: main, or now and then a library's function.
    args_t line{"-e", pick(4) == 0 ? symbol(pick(LIBRARIES), pick(MEMBERS)) : "main", "-L" + dir.path(), "main.o"};
    line.insert(line.end(), items.begin(), items.end());
    if (pick(3) == 0) line.insert(line.begin(), {"-u", symbol(pick(LIBRARIES), pick(MEMBERS))});
    if (pick(4) == 0) line.insert(line.begin(), "--require-defined=" + symbol(pick(LIBRARIES), pick(MEMBERS)));
    if (pick(3) == 0) line.push_back("--wrap=w");
    if (pick(5) == 0) line.push_back("--disable-auto-import");
    // --defsym asks for the names of its expression where it stands.
    if (pick(3) == 0) {
      size_t at = 4 + static_cast<size_t>(pick(static_cast<int>(line.size()) - 3));
      std::string expression = pick(2) ? symbol(pick(LIBRARIES), pick(MEMBERS))
                                       : symbol(pick(LIBRARIES), pick(MEMBERS)) + " + 4";
      line.insert(line.begin() + static_cast<long>(std::min(at, line.size())), "--defsym=alias=" + expression);
    }
    return line;
  }

  // The members that sectrim finds `line` pulls in, as "library(member)".
  args_t our_pulls(const args_t& line, linker_flavor flavor, std::string& why) {
    args_t args{"-o", dir / "out.exe"};
    args.insert(args.end(), line.begin(), line.end());
    for (std::string& arg : args)
      if (arg == "main.o" || arg == "other.o") arg = dir / arg;
    std::unique_ptr<sectrim_command_line> cmd = read_command_line("ld", args);
    cmd->link.flavor = flavor;
    analysis run(cmd->object_list, cmd->removal_list);
    args_t ours;
    if (!analyse_objects(*cmd, run, process_runner(), why)) return ours;
    for (const walk_pull& p : run.pulls)
      ours.push_back(fs::path(p.lib->path).filename().string() + "(" + p.lib->index.members()[p.member].name + ")");
    return ours;
  }

  // The members that GNU ld loads for `line`, from its map.
  args_t ld_pulls(const args_t& line) {
    args_t ld{"x86_64-w64-mingw32-ld", "-m", "i386pep", "-o", dir / "out.exe", "--unresolved-symbols=ignore-all",
              "-Map", dir / "out.map"};
    ld.insert(ld.end(), line.begin(), line.end());
    program_result r = run_program(ld, {dir.path(), "", {}, ""});
    EXPECT_TRUE(fs::exists(dir / "out.map")) << r.err;
    args_t linker = toolchain_tests::map_members(dir / "out.map");
    fs::remove(dir / "out.map");
    return linker;
  }

  // The members that lld loads for `line`, from its log, in its order.
  args_t lld_pulls(const args_t& line, std::string& log) {
    args_t lld{"ld.lld", "-m", "i386pep", "-o", dir / "out.exe", "--verbose"};
    lld.insert(lld.end(), line.begin(), line.end());
    program_result r = run_program(lld, {dir.path(), "", {}, ""});
    static const std::regex loaded(R"(Loaded (\S+) for )");
    args_t linker;
    std::istringstream lines(r.err);
    for (std::string text; std::getline(lines, text);) {
      std::smatch m;
      if (std::regex_search(text, m, loaded)) linker.push_back(m[1].str());
    }
    log = r.err;
    return linker;
  }

  static std::string joined(const args_t& line) {
    std::string out;
    for (const std::string& arg : line) out += arg + " ";
    return out;
  }
};

TEST_F(walk_property, PulledMembersAreTheLinkersEveryTime) {
  std::set<args_t> seen;  // the lines must not all come to the same
  for (int round = 0; round < 60; ++round) {
    args_t line = random_line();
    SCOPED_TRACE(joined(line));
    args_t linker = ld_pulls(line);
    std::string why;
    args_t ours = our_pulls(line, linker_flavor::bfd, why);
    ASSERT_EQ(why, "");
    EXPECT_EQ(ours, linker);
    seen.insert(linker);
  }
  EXPECT_GT(seen.size(), 20u);
}

// The same for lld, whose log names each member it loads, in its order.
// It applies --wrap to every reference: such a line is not modelled.
TEST_F(walk_property, PulledMembersAreLldsEveryTime) {
  if (!have_tool("ld.lld")) GTEST_SKIP() << "ld.lld missing";
  std::set<args_t> seen;
  for (int round = 0; round < 60; ++round) {
    args_t line = random_line();
    SCOPED_TRACE(joined(line));
    std::string why;
    args_t ours = our_pulls(line, linker_flavor::lld, why);
    bool defsym = std::any_of(line.begin(), line.end(), [](const std::string& a) { return a.rfind("--defsym", 0) == 0; });
    if (std::find(line.begin(), line.end(), "--wrap=w") != line.end() || defsym) {
      EXPECT_TRUE(why.find("--wrap") != std::string::npos || why.find("--defsym") != std::string::npos) << why;
      continue;
    }
    ASSERT_EQ(why, "");
    std::string log;
    args_t linker = lld_pulls(line, log);
    EXPECT_EQ(ours, linker) << log;
    seen.insert(linker);
  }
  EXPECT_GT(seen.size(), 10u);
}

// A name defined in two libraries, asked for by an object read between
// them: lld loads the first library's member and nothing for the second
// library's entry while that load is pending; GNU ld loads the second's.
// Each way, the walk finds what the linker loads.
TEST_F(walk_property, NameInTwoLibrariesAskedForBetweenThem) {
  std::string error;
  auto library = [&](const std::string& name, const std::string& source) {
    std::string object = dir / (name + ".o");
    ASSERT_TRUE(assemble("x86_64", source, object, error)) << error;
    ASSERT_EQ(run_program({"x86_64-w64-mingw32-ar", "rcs", dir / ("lib" + name + ".a"), object}).status, 0);
  };
  library("first", item(".text$twice", "twice"));
  library("second", item(".text$twice", "twice") + item(".text$more", "more", {"f00"}));
  ASSERT_TRUE(assemble("x86_64", item(".text$asker", "asker", {"twice"}), dir / "asker.o", error)) << error;
  const std::vector<args_t> lines = {
      {"-e", "main", "-L" + dir.path(), "main.o", "-lfirst", "asker.o", "-lsecond", "-l0"},
      {"-e", "main", "-L" + dir.path(), "main.o", "-lfirst", "asker.o", "-l0", "-lsecond", "-l0"},
      {"-e", "main", "-L" + dir.path(), "main.o", "asker.o", "-lfirst", "-lsecond", "-l0"},
  };
  for (const args_t& original : lines) {
    args_t line = original;
    for (std::string& arg : line)
      if (arg == "asker.o") arg = dir / arg;
    SCOPED_TRACE(joined(line));
    std::string why;
    EXPECT_EQ(our_pulls(line, linker_flavor::bfd, why), ld_pulls(line));
    EXPECT_EQ(why, "");
    if (!have_tool("ld.lld")) continue;
    std::string log;
    args_t linker = lld_pulls(line, log);
    EXPECT_NE(std::find(linker.begin(), linker.end(), "libfirst.a(first.o)"), linker.end()) << log;
    EXPECT_EQ(our_pulls(line, linker_flavor::lld, why), linker) << log;
    EXPECT_EQ(why, "");
  }
}

// A DLL named among the inputs gives the link only what is still undefined
// once the walk is done: a name that a later library also defines pulls in
// that library's member, wherever the DLL stands.
TEST_F(walk_property, DllInputsGiveWhatTheWalkLeftUndefined) {
  std::string error;
  write_file(dir / "dll.c", "__declspec(dllexport) int f00(void) { return 1; }\n"
                            "__declspec(dllexport) int only_dll(void) { return 2; }\n");
  ASSERT_EQ(run_program({"x86_64-w64-mingw32-gcc", "-shared", "-nostdlib", "-e", "0", dir / "dll.c", "-o",
                         dir / "sample.dll"}).status, 0);
  ASSERT_TRUE(assemble("x86_64", "\t.section .text$asker,\"x\"\n\t.globl main\nmain:\n\t.quad f00\n\t.quad only_dll\n",
                       dir / "asker.o", error))
      << error;
  for (bool dll_first : {true, false}) {
    args_t line{"-e", "main", "-L" + dir.path(), dir / "asker.o"};
    if (dll_first) line.push_back(dir / "sample.dll");
    line.push_back("-l0");
    if (!dll_first) line.push_back(dir / "sample.dll");
    SCOPED_TRACE(joined(line));
    std::string why;
    args_t ours = our_pulls(line, linker_flavor::bfd, why);
    EXPECT_EQ(why, "");
    EXPECT_EQ(ours, ld_pulls(line));
    EXPECT_NE(std::find(ours.begin(), ours.end(), "lib0.a(m00.o)"), ours.end());
  }
  // lld's rules for DLLs are not followed: the link goes untouched.
  if (!have_tool("ld.lld")) return;
  std::string why;
  our_pulls({"-e", "main", dir / "asker.o", dir / "sample.dll"}, linker_flavor::lld, why);
  EXPECT_NE(why.find("sample.dll"), std::string::npos) << why;
}

}  // namespace
