// Real links, plain and through the wrappers, judged by the linker itself:
// its map lists the members of the plain link but those that lost
// everything, in the same order; its export table is the plain link's; the
// program does what the plain one does (x86_64, under wine).
#include <map>
#include <thread>

#include "tests/e2e/toolchain_fixture.h"

namespace {

using namespace toolchain_tests;

struct oracle : toolchain {
  // Compiles each source into `folder` with `driver` and `flags`, a few at
  // once; the objects' paths.
  args_t compile_all(const std::string& triplet, const std::string& driver, const args_t& flags,
                     const std::string& folder, const args_t& sources) {
    fs::create_directories(folder);
    args_t objects;
    std::vector<program_result> results(sources.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sources.size(); ++i) {
      objects.push_back(folder + "/" + fs::path(sources[i]).stem().string() + ".o");
      threads.emplace_back([&, i] {
        args_t argv{triplet + "-" + driver};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.insert(argv.end(), {"-c", sources[i], "-o", objects[i]});
        results[i] = run_program(argv);
      });
      if (threads.size() == 2 || i + 1 == sources.size()) {
        for (std::thread& t : threads) t.join();
        threads.clear();
      }
    }
    for (size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(results[i].status, 0) << sources[i] << ": " << results[i].err;
    return objects;
  }

  // The objects of the C++ program of several classes, for a target.
  args_t shop_objects(const std::string& triplet, const std::string& folder) {
    std::string shop = std::string(SOURCE_DIR) + "/tests/fixtures/programs/shop";
    args_t sources;
    for (const char* f : {"main.cpp", "item.cpp", "inventory.cpp", "report.cpp"}) sources.push_back(shop + "/" + f);
    return compile_all(triplet, "g++", {"-O2", "-ffunction-sections", "-fdata-sections"}, folder, sources);
  }

  void library(const std::string& triplet, const std::string& path, const args_t& objects) {
    args_t argv{triplet + "-ar", "rcs", path};
    argv.insert(argv.end(), objects.begin(), objects.end());
    ASSERT_EQ(run_program(argv).status, 0);
  }

  // The trimmed image imports what the plain one does, but for what it
  // lost, in the same order: its DLLs load in the plain order.
  void expect_same_imports(const std::string& triplet, const std::string& plain, const std::string& trimmed) {
    args_t before = pe_table(triplet, plain, false), after = pe_table(triplet, trimmed, false);
    auto dlls = [](const args_t& imports) {
      args_t out;
      for (const std::string& entry : imports) {
        std::string dll = entry.substr(0, entry.find(':'));
        if (std::find(out.begin(), out.end(), dll) == out.end()) out.push_back(dll);
      }
      return out;
    };
    args_t kept, plain_dlls = dlls(before), trimmed_dlls = dlls(after);
    for (const std::string& dll : plain_dlls)
      if (std::find(trimmed_dlls.begin(), trimmed_dlls.end(), dll) != trimmed_dlls.end()) kept.push_back(dll);
    EXPECT_EQ(trimmed_dlls, kept) << "the order in which the DLLs load";
    auto at = before.begin();
    for (const std::string& entry : after) {
      at = std::find(at, before.end(), entry);
      ASSERT_NE(at, before.end()) << entry << " is imported out of order, or only by the trimmed image";
    }
  }

  // Links `args` plainly and through the wrappers with the linker's map,
  // and checks the trimmed output against the plain one. `run` filters
  // what the program prints (its timings) before the two are compared.
  void judge(const std::string& triplet, const std::string& driver, const args_t& args, const std::string& output,
             const std::function<std::string(const std::string&)>& filter = nullptr) {
    std::map<bool, std::string> outputs;
    std::map<bool, args_t> members;
    for (bool wrapped : {false, true}) {
      std::string tag = wrapped ? "trimmed" : "plain";
      fs::create_directories(root + "/" + tag);
      outputs[wrapped] = root + "/" + tag + "/" + output;
      args_t argv = args, report = member_report(tag);
      argv.insert(argv.end(), {"-o", outputs[wrapped]});
      argv.insert(argv.end(), report.begin(), report.end());
      program_result r = build(triplet, driver, argv, wrapped);
      ASSERT_EQ(r.status, 0) << tag << ": " << r.err;
      if (wrapped) {
        EXPECT_EQ(r.err.find("sectrim:"), std::string::npos) << r.err;
      }
      members[wrapped] = loaded_members(tag, r, root + "/src dir");
    }
    args_t plain = members[false], trimmed = members[true];
    args_t expected;
    for (const std::string& m : plain)
      if (std::find(trimmed.begin(), trimmed.end(), m) != trimmed.end()) expected.push_back(m);
    EXPECT_EQ(trimmed, expected);
    EXPECT_GT(trimmed.size(), plain.size() / 2);
    EXPECT_EQ(pe_table(triplet, outputs[true], true), pe_table(triplet, outputs[false], true)) << "exports";
    expect_same_imports(triplet, outputs[false], outputs[true]);
    EXPECT_LT(fs::file_size(outputs[true]), fs::file_size(outputs[false]));
    bool program = output.size() > 4 && output.substr(output.size() - 4) == ".exe";
    if (program && triplet.rfind("x86_64", 0) == 0 && have_tool("wine")) {
      program_result a = wine(outputs[false]), b = wine(outputs[true]);
      if (filter) {
        a.out = filter(a.out);
        b.out = filter(b.out);
      }
      EXPECT_NE(a.out, "");
      EXPECT_EQ(b.out, a.out);
      EXPECT_EQ(b.status, a.status);
    }
  }
};

// googletest's samples with googletest as a static library, -static.
TEST_P(oracle, GoogletestStatic) {
  std::string gtest = "/usr/src/googletest/googletest";
  std::string triplet = "x86_64-w64-mingw32";
  if (!fs::exists(gtest) || !have_tool(triplet + "-g++-posix")) GTEST_SKIP() << "googletest's sources or g++-posix missing";
  args_t flags{"-O2", "-ffunction-sections", "-fdata-sections", "-I" + gtest + "/include", "-I" + gtest};
  args_t library_sources, test_sources{gtest + "/src/gtest_main.cc"};
  for (const char* f : {"gtest", "gtest-assertion-result", "gtest-death-test", "gtest-filepath", "gtest-matchers",
                        "gtest-port", "gtest-printers", "gtest-test-part", "gtest-typed-test"})
    library_sources.push_back(gtest + "/src/" + f + ".cc");
  for (const char* f : {"sample1", "sample2", "sample4"}) test_sources.push_back(gtest + "/samples/" + f + ".cc");
  for (int n = 1; n <= 8; ++n) test_sources.push_back(gtest + "/samples/sample" + std::to_string(n) + "_unittest.cc");
  library(triplet, root + "/libgtest.a", compile_all(triplet, "g++-posix", flags, root + "/gtest-lib", library_sources));
  args_t args = compile_all(triplet, "g++-posix", flags, root + "/gtest", test_sources);
  args.insert(args.end(), {"-L" + root, "-lgtest", "-static"});
  judge(triplet, "g++-posix", args, "samples.exe", [](const std::string& out) {
    return std::regex_replace(out, std::regex(R"( \([0-9]+ ms( total)?\))"), "");
  });
}

// The C++ program of several classes, -static, both targets.
TEST_P(oracle, CppProgramStatic) {
  for (std::string target : {"x86_64", "i686"}) {
    SCOPED_TRACE(target);
    std::string triplet = target + "-w64-mingw32";
    args_t args = shop_objects(triplet, root + "/" + target);
    args.push_back("-static");
    judge(triplet, "g++", args, "shop.exe");
  }
}

// A project's own library, and a DLL that exports all it holds.
TEST_P(oracle, ProjectLibraryAndDllThatExportsAll) {
  std::string triplet = "x86_64-w64-mingw32";
  std::string src = root + "/src dir";
  args_t library_sources, flags{"-O2", "-ffunction-sections", "-fdata-sections"};
  for (const char* f : {"mathutil.c", "strutil.c", "table.c"}) library_sources.push_back(src + "/" + f);
  library(triplet, root + "/libsample.a", compile_all(triplet, "gcc", flags, root + "/lib", library_sources));
  args_t main = compile_all(triplet, "gcc", flags, root + "/main", {src + "/main.c"});
  args_t args = main;
  args.insert(args.end(), {"-L" + root, "-lsample"});
  judge(triplet, "gcc", args, "sample.exe");
  if (HasFailure()) return;
  fs::remove_all(root + "/plain");
  fs::remove_all(root + "/trimmed");
  judge(triplet, "gcc", {"-shared", main[0], "-L" + root, "-lsample", "-Wl,--export-all-symbols"}, "sample.dll");
}

// The C++ program with the shared runtime: its DLLs (the system's, the
// runtime's) load in the plain order.
TEST_P(oracle, CppProgramWithTheSharedRuntime) {
  for (std::string target : {"x86_64", "i686"}) {
    SCOPED_TRACE(target);
    std::string triplet = target + "-w64-mingw32";
    args_t args = shop_objects(triplet, root + "/" + target);
    // Under wine beside the runtime's DLLs.
    for (bool wrapped : {false, true}) {
      std::string folder = root + (wrapped ? "/trimmed" : "/plain");
      fs::create_directories(folder);
      for (const char* dll : {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libgcc_s_dw2-1.dll"}) {
        std::string path = run_program({triplet + "-g++", std::string("-print-file-name=") + dll}).out;
        path = path.substr(0, path.find('\n'));
        if (fs::path(path).is_absolute() && fs::exists(path))
          fs::copy_file(path, folder + "/" + dll, fs::copy_options::overwrite_existing);
      }
    }
    judge(triplet, "g++", args, "shop.exe");
    fs::remove_all(root + "/plain");
    fs::remove_all(root + "/trimmed");
  }
}

// A program against the import library of a DLL of the project's own,
// and an i686 DLL that divides 64-bit numbers (libgcc's helpers, from its
// DLL).
TEST_P(oracle, ImportLibrariesOfTheProject) {
  std::string src = root + "/src dir";
  write_file(src + "/div.c",
             "__declspec(dllexport) long long quotient(long long a, long long b) { return a / b; }\n"
             "__declspec(dllexport) unsigned long long rest(unsigned long long a, unsigned long long b) { return a % b; }\n"
             "long long unused_product(long long a, long long b) { return a * b; }\n");
  write_file(src + "/use.c",
             "#include <stdio.h>\n__declspec(dllimport) long long quotient(long long, long long);\n"
             "int main(void) { printf(\"%lld\\n\", quotient(1000000000000LL, 7)); return 0; }\n");
  args_t flags{"-O2", "-ffunction-sections", "-fdata-sections"};
  for (std::string target : {"i686", "x86_64"}) {
    SCOPED_TRACE(target);
    std::string triplet = target + "-w64-mingw32";
    args_t div = compile_all(triplet, "gcc", flags, root + "/" + target + "div", {src + "/div.c"});
    judge(triplet, "gcc", {"-shared", div[0], "-Wl,--out-implib," + root + "/libdiv.dll.a"}, "div.dll");
    if (HasFailure()) return;
    args_t use = compile_all(triplet, "gcc", flags, root + "/" + target + "use", {src + "/use.c"});
    fs::copy_file(root + "/trimmed/div.dll", root + "/plain/div.dll", fs::copy_options::overwrite_existing);
    judge(triplet, "gcc", {use[0], "-L" + root, "-ldiv", "-lkernel32"}, "use.exe");
    // Named by relative paths, in the folder of the link, the import
    // library sorts after the system's and before the copies' folder.
    fs::copy_file(use[0], root + "/use.o", fs::copy_options::overwrite_existing);
    for (bool wrapped : {false, true}) {
      args_t argv{triplet + "-gcc", "use.o", "libdiv.dll.a", "-o", wrapped ? "trimmed.exe" : "plain.exe"};
      if (wrapped) argv.insert(argv.end(), {"-wrapper", wrapper(triplet)});
      args_t how = wrapped ? args_t{} : plain_linker();
      argv.insert(argv.end(), how.begin(), how.end());
      program_result r = run_program(argv, {root, "", {}, ""});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    expect_same_imports(triplet, root + "/plain.exe", root + "/trimmed.exe");
    fs::remove_all(root + "/plain");
    fs::remove_all(root + "/trimmed");
  }
}

// A DLL named among the inputs, by its path or found by -l: the program
// imports from it what the plain one does, and is trimmed.
TEST_P(oracle, DllNamedOnTheLink) {
  std::string src = root + "/src dir";
  write_file(src + "/foo.c", "__declspec(dllexport) int foo_fn(int x) { return x * 5; }\n"
                             "__declspec(dllexport) int foo_data = 42;\n");
  write_file(src + "/usefoo.c",
             "#include <stdio.h>\nint foo_fn(int);\nextern __declspec(dllimport) int foo_data;\n"
             "int unused_here(int x) { return foo_fn(x) + 1; }\n"
             "int main(void) { printf(\"%d %d\\n\", foo_fn(3), foo_data); return 0; }\n");
  std::string triplet = "x86_64-w64-mingw32";
  fs::create_directories(root + "/dll");
  ASSERT_EQ(run_program({triplet + "-gcc", "-shared", src + "/foo.c", "-o", root + "/dll/foo.dll"}).status, 0);
  for (const char* folder : {"/plain", "/trimmed"}) {
    fs::create_directories(root + folder);
    fs::copy_file(root + "/dll/foo.dll", root + folder + "/foo.dll", fs::copy_options::overwrite_existing);
  }
  args_t use = compile_all(triplet, "gcc", {"-O2", "-ffunction-sections", "-fdata-sections"}, root + "/use",
                           {src + "/usefoo.c"});
  // lld links against a DLL by rules of its own, which are not followed.
  if (lld()) GTEST_SKIP() << "lld's linking against a DLL is not followed";
  judge(triplet, "gcc", {use[0], root + "/dll/foo.dll"}, "usefoo.exe");
  if (HasFailure()) return;
  judge(triplet, "gcc", {use[0], "-L" + root + "/dll", "-lfoo"}, "usefoo.exe");
}

// --defsym asks for the names of its expression: the member that defines
// the target is pulled in, and what it calls back into the program stays.
TEST_P(oracle, DefsymPullsAMember) {
  std::string src = root + "/src dir";
  write_file(src + "/main.c",
             "#include <stdio.h>\nint alias(int);\nint callback(int x) { return x * 3; }\n"
             "int unused_in_main(int x) { return x - 1; }\n"
             "int main(void) { printf(\"%d\\n\", alias(14)); return 0; }\n");
  write_file(src + "/target.c", "int callback(int);\nint target(int x) { return callback(x) + 1; }\n"
                                "int unused_in_target(int x) { return x * 7; }\n");
  std::string triplet = "x86_64-w64-mingw32";
  args_t flags{"-O2", "-ffunction-sections", "-fdata-sections"};
  library(triplet, root + "/libtarget.a", compile_all(triplet, "gcc", flags, root + "/lib", {src + "/target.c"}));
  args_t main = compile_all(triplet, "gcc", flags, root + "/main", {src + "/main.c"});
  // lld defines nothing for --defsym as GNU ld does: sectrim links such a
  // line untouched there.
  if (lld()) GTEST_SKIP() << "lld's --defsym is not followed";
  judge(triplet, "gcc", {main[0], "-Wl,--defsym=alias=target", "-L" + root, "-ltarget"}, "defsym.exe");
}

WITH_BOTH_LINKERS(oracle);

}  // namespace
