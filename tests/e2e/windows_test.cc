// The Windows build of both programs, run under wine against stand-in tools
// that are Windows programs themselves (wine starts Linux programs but gives
// a Windows program no handle or status of them). Skipped without a Windows
// build (the CMake option WINDOWS_BUILD) or without wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/response_file.h"
#include "sectrim/format/coff.h"
#include "tests/support/objects.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;

#ifdef WINDOWS_BUILD_DIR
const char* const WINDOWS_BUILD = WINDOWS_BUILD_DIR;
#else
const char* const WINDOWS_BUILD = "";
#endif

std::string windows_path(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

struct windows_e2e : testing::Test {
  static inline std::unique_ptr<temp_dir> prefix;

  static void SetUpTestSuite() {
    if (*WINDOWS_BUILD && have_tool("wine")) {
      prefix = std::make_unique<temp_dir>();
      prepare_wine_prefix(prefix->path());
    }
  }
  static void TearDownTestSuite() {
    if (prefix) end_wine_prefix(prefix->path());
    prefix.reset();
  }

  temp_dir dir;
  std::string bin = dir / "bin", log = dir / "log", work = dir / "work";

  void SetUp() override {
    if (!*WINDOWS_BUILD) GTEST_SKIP() << "no Windows build (configure with -DWINDOWS_BUILD=...); skipped";
    SKIP_WITHOUT_TARGET("i686");
    if (!have_tool("wine")) GTEST_SKIP() << "wine is not installed; skipped";
    for (const char* program : {"sectrim.exe", "secsplit.exe", "fake_tool.exe", "run_status.exe"})
      if (!fs::exists(std::string(WINDOWS_BUILD) + "/" + program)) GTEST_SKIP() << program << " was not built";
    fs::create_directories(bin);
    fs::create_directories(log);
    fs::create_directories(work);
    // Copies, as an installation on Windows has them.
    auto copy = [&](const char* from, const std::string& to) {
      fs::copy_file(std::string(WINDOWS_BUILD) + "/" + from, bin + "/" + to);
    };
    // Installed as on Windows: the wrappers in the places of the tools, the
    // real tools beside them.
    copy("sectrim.exe", "ld.exe");
    copy("secsplit.exe", "as.exe");
    copy("run_status.exe", "run_status.exe");
    for (const char* tool : {"ld-real.exe", "as-real.exe"}) copy("fake_tool.exe", tool);
  }

  // Runs a program of the bin folder under wine, through run_status.exe so
  // that its whole exit code is seen; returns its output without the status
  // line, and the status.
  struct result {
    std::string out, err;
    unsigned long status = 0;
    bool started = false;
  };
  result run(const args_t& args, std::map<std::string, std::string> env = {}, const std::string& input = "") {
    args_t argv{"wine", bin + "/run_status.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    env["WINEPREFIX"] = prefix->path();
    env["WINEDEBUG"] = "-all";
    if (!env.count("WINEPATH")) env["WINEPATH"] = windows_path(bin);
    env["FAKE_LOG"] = log;
    program_result r = run_program(argv, {work, "", env, input});
    // Now and then wine itself cannot start (kernel32.dll not loaded) when
    // many programs start at once: nothing of ours ran, so it is tried again.
    for (int retry = 0; retry < 2 && r.out.rfind("status ") == std::string::npos &&
                        r.err.find("wine: could not load") != std::string::npos;
         ++retry) {
      run_program({"wineserver", "-w"}, {"", "", {{"WINEPREFIX", prefix->path()}}});
      r = run_program(argv, {work, "", env, input});
    }
    result out;
    out.err = r.err;
    size_t status = r.out.rfind("status ");
    EXPECT_NE(status, std::string::npos) << r.out << r.err;
    if (status == std::string::npos) return out;
    out.out = r.out.substr(0, status);
    std::istringstream words(r.out.substr(status + 7));
    std::string how;
    words >> how >> out.status;
    out.started = how == "exited";
    return out;
  }

  std::vector<tool_call> calls() { return read_calls(log); }

  static args_t section_names(const std::string& bytes) {
    coff::object c;
    std::string error;
    args_t names;
    if (c.parse(bytes, error))
      for (const coff::section& s : c.sections()) names.emplace_back(s.name);
    return names;
  }

  // A real i686 object: main, and spare that nothing reaches.
  std::string object(const std::string& path, bool spare = true) {
    std::string error;
    std::string source = item(".text$main", "_main") + (spare ? item(".text$spare", "_spare") : "");
    EXPECT_TRUE(assemble("i686", source, path, error)) << error;
    return read_file(path);
  }

  void clear_log() {
    fs::remove_all(log);
    fs::create_directories(log);
  }

  std::vector<std::string> left_in_work() {
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(work))
      if (entry.is_regular_file()) left.push_back(fs::relative(entry.path(), work).string());
    std::sort(left.begin(), left.end());
    return left;
  }
};

// Every argument reaches the linker as it was given: no shell, no cmd.exe,
// and quoting that the C runtime reads back exactly.
TEST_F(windows_e2e, ArgumentsArriveExactly) {
  std::string a = object(work + "/a.o");
  const args_t odd = {"a b",    "q\"uote", "\\\"",    "trail\\", "trail blank\\", "",     "%PATH%",
                      "^&|<>",  "*",       "\xc3\xa9t\xc3\xa9", "tab\there", "x\\\\y", "\\\\server\\share"};
  args_t args{"ld.exe", "-o", "p.exe", "a.o"};
  args.insert(args.end(), odd.begin(), odd.end());
  result r = run(args);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, 0u) << r.err;
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 1u) << r.err;
  args_t linked{"-o", "p.exe", "p.exe.-trim/a.o"};
  linked.insert(linked.end(), odd.begin(), odd.end());
  EXPECT_EQ(all[0].args, linked);
  // The copy, as the Windows build writes it, without the spare function.
  EXPECT_EQ(section_names(all[0].files[3]), (args_t{".text", ".data", ".bss", ".text$main"}));
  EXPECT_EQ(left_in_work(), args_t{"a.o"});
}

// All 32 bits of an exit code, and a tool that is not there.
TEST_F(windows_e2e, ExitStatusesPassThrough) {
  object(work + "/a.o", false);
  for (unsigned long code : {0ul, 1ul, 300ul, 0xC0000005ul}) {
    clear_log();
    result r = run({"ld.exe", "a.o"}, {{"FAKE_EXIT_ld", std::to_string(code)}});
    EXPECT_EQ(r.status, code);
  }
  clear_log();
  result r = run({"ld.exe", "--linker", "no-such-linker", "a.o"});
  EXPECT_EQ(r.status, 127u);
  EXPECT_EQ(r.err.rfind("sectrim: could not start no-such-linker: ", 0), 0u) << r.err;
  // A tool is looked for beside the program and on PATH, never in the
  // current folder.
  clear_log();
  fs::create_directories(dir / "lonely");
  fs::copy_file(std::string(WINDOWS_BUILD) + "/sectrim.exe", dir / "lonely/ld.exe");
  fs::copy_file(std::string(WINDOWS_BUILD) + "/fake_tool.exe", work + "/ld-real.exe");
  r = run({windows_path(dir / "lonely/ld.exe"), "a.o"}, {{"WINEPATH", ""}});
  fs::remove(work + "/ld-real.exe");
  EXPECT_EQ(r.status, 127u);
  EXPECT_NE(r.err.find("sectrim: could not start ld-real: "), std::string::npos) << r.err;
  EXPECT_TRUE(calls().empty()) << "the current folder's ld-real.exe ran";
}

// A link of more objects than one command line holds: the linker gets a
// response file, which is gone afterwards.
TEST_F(windows_e2e, LongCommandLinesGoThroughResponseFiles) {
  args_t names;
  fs::create_directories(work + "/objects of the link");
  object(dir / "one.o", false);
  for (int i = 0; i < 1500; ++i) {
    names.push_back("objects of the link\\object number " + std::to_string(i) + ".o");
    std::string unix_name = names.back();
    unix_name[unix_name.find('\\')] = '/';
    fs::copy_file(dir / "one.o", work + "/" + unix_name);
  }
  args_t args{"ld.exe", "-o", "p.exe"};
  args.insert(args.end(), names.begin(), names.end());
  // No command line holds them all: they come as a response file, as the
  // compiler driver hands them on.
  std::string text;
  for (size_t i = 1; i < args.size(); ++i) text += quote_response_argument(args[i]) + "\n";
  write_file(dir / "link.rsp", text);
  result r = run({"ld.exe", "@" + windows_path(dir / "link.rsp")});
  EXPECT_EQ(r.status, 0u) << r.err;
  std::vector<tool_call> all = calls();
  ASSERT_EQ(all.size(), 1u) << r.err;
  ASSERT_EQ(all[0].args.size(), 1u);
  EXPECT_EQ(all[0].args[0].substr(0, 1), "@");
  args_t linked = split_response_text(all[0].files[1]);
  EXPECT_EQ(linked, args_t(args.begin() + 1, args.end()));
  EXPECT_FALSE(fs::exists(work + "/p.exe.-rsp"));
}

// Objects and sources with names outside ASCII, and secsplit's three modes.
TEST_F(windows_e2e, NamesOutsideAsciiAndTheAssemblerWrapper) {
  const std::string folder = "d\xc3\xafr";  // dïr
  const std::string object = folder + "/\xc3\xa9t\xc3\xa9.o";
  fs::create_directories(work + "/" + folder);
  std::string bytes = this->object(work + "/" + object);
  result r = run({"ld.exe", "-o", "p.exe", folder + "\\\xc3\xa9t\xc3\xa9.o"});
  EXPECT_EQ(r.status, 0u) << r.err;
  ASSERT_EQ(calls().size(), 1u) << r.err;
  EXPECT_EQ(calls()[0].args[2], "p.exe.-trim/\xc3\xa9t\xc3\xa9.o");
  EXPECT_EQ(section_names(calls()[0].files[3]), (args_t{".text", ".data", ".bss", ".text$main"}));
  (void)bytes;

  const std::string split_source = "\t.file\t\"h.c\"\n\t.section .rdata,\"dr\"\nLC0:\n\t.ascii \"hi\\0\"\n";
  const std::string split_result = "\t.file\t\"h.c\"\n\t.section .rdata$$9$$h.c$$LC0,\"dr0\"\nLC0:\n\t.ascii \"hi\\0\"\n";
  write_file(work + "/" + folder + "/s\xc3\xa9.s", split_source);
  clear_log();
  r = run({"as.exe", "-o", "x.o", folder + "\\s\xc3\xa9.s"}, {{"FAKE_EXIT_as", "3"}});
  EXPECT_EQ(r.status, 3u) << r.err;
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].args, (args_t{"-o", "x.o", folder + "\\.-s\xc3\xa9.s"}));
  EXPECT_EQ(calls()[0].files[3], split_result);
  EXPECT_FALSE(fs::exists(work + "/" + folder + "/.-s\xc3\xa9.s"));

  // Filter mode: bytes out as they came in, no CR added.
  r = run({"as.exe", "--proc"}, {}, split_source);
  EXPECT_EQ(r.out, split_result);
  EXPECT_EQ(r.status, 0u);
  // Pipe mode: the rewritten text reaches the assembler's standard input.
  clear_log();
  r = run({"as.exe", "-o", "y.o"}, {{"FAKE_READ_STDIN", "1"}}, split_source);
  EXPECT_EQ(r.status, 0u) << r.err;
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].stdin_text, split_result);
}

}  // namespace
