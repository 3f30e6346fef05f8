// The builds people make every day, not only release builds: debug
// information at -O0 and -O2 (Meson's default build type, CMake's Debug and
// RelWithDebInfo), the shared and the static runtime, DLLs. Each links
// trimmed (no fallback), keeps the line table of every function it keeps,
// and runs as the plain build does.
#include "tests/e2e/toolchain_fixture.h"

namespace {

using namespace toolchain_tests;

const char* const THROW_SOURCE =
    "struct Unrelated { int x; };\n"
    "int unused_thrower() { throw Unrelated{5}; }\n"
    "int main() { return 0; }\n";

const std::string SHOP = std::string(SOURCE_DIR) + "/tests/fixtures/programs/shop";
const args_t SHOP_SOURCES = {SHOP + "/main.cpp", SHOP + "/item.cpp", SHOP + "/inventory.cpp", SHOP + "/report.cpp"};

struct debug_builds : toolchain {
  // Per function of an executable's symbol table, whether a row of its
  // line table starts at the function's address.
  std::map<std::string, bool> functions_with_lines(const std::string& triplet, const std::string& exe) {
    std::vector<uint64_t> section_address;
    std::istringstream headers(run_program({triplet + "-objdump", "-h", exe}).out);
    for (std::string line; std::getline(headers, line);) {
      std::istringstream words(line);
      std::string index, name, size, vma;
      if (words >> index >> name >> size >> vma && std::isdigit(static_cast<unsigned char>(index[0])))
        section_address.push_back(std::stoull(vma, nullptr, 16));
    }
    std::set<uint64_t> rows;
    program_result lines = run_program({triplet + "-objdump", "--dwarf=decodedline", exe});
    EXPECT_EQ(lines.status, 0) << lines.err;
    std::regex row(R"(^\S+\s+\d+\s+0x([0-9a-f]+))");
    std::istringstream table(lines.out);
    for (std::string line; std::getline(table, line);) {
      std::smatch m;
      if (std::regex_search(line, m, row)) rows.insert(std::stoull(m[1].str(), nullptr, 16));
    }
    std::map<std::string, bool> out;
    std::regex function(R"(\(sec +(\d+)\).*\(ty +20\).* 0x([0-9a-f]+) (\S+)$)");
    std::istringstream symbols(run_program({triplet + "-objdump", "-t", exe}).out);
    for (std::string line; std::getline(symbols, line);) {
      std::smatch m;
      size_t sec = 0;
      if (!std::regex_search(line, m, function) || (sec = std::stoul(m[1].str())) == 0 || sec > section_address.size())
        continue;
      out[m[3].str()] = rows.count(section_address[sec - 1] + std::stoull(m[2].str(), nullptr, 16)) != 0;
    }
    return out;
  }

  // The trimmed executable keeps a row of the line table for every function
  // that has one in the plain executable and that it keeps; at least the
  // functions named (as the 64-bit target writes them) have one.
  void expect_line_tables(const std::string& triplet, const std::string& plain, const std::string& trimmed,
                          const args_t& named) {
    std::map<std::string, bool> before = functions_with_lines(triplet, plain), after = functions_with_lines(triplet, trimmed);
    size_t covered = 0;
    for (const auto& [name, has_row] : after) {
      auto was = before.find(name);
      if (was == before.end() || !was->second) continue;
      EXPECT_TRUE(has_row) << name << " lost its line table";
      covered += has_row;
    }
    EXPECT_GT(covered, 0u);
    bool decorated = triplet.rfind("i686", 0) == 0;
    for (const std::string& name : named) EXPECT_TRUE(after[(decorated ? "_" : "") + name]) << name;
    // The debug information reads without complaint.
    program_result info = run_program({triplet + "-objdump", "--dwarf=info", trimmed});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.err, "");
  }

  // The runtime's DLLs beside a program of the shared runtime, for wine.
  void copy_runtime_dlls(const std::string& triplet, const std::string& folder) {
    for (const char* dll : {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libgcc_s_dw2-1.dll", "libwinpthread-1.dll"}) {
      std::string path = run_program({triplet + "-g++", std::string("-print-file-name=") + dll}).out;
      while (!path.empty() && path.back() == '\n') path.pop_back();
      if (fs::path(path).is_absolute() && fs::exists(path))
        fs::copy_file(path, folder + "/" + dll, fs::copy_options::overwrite_existing);
    }
  }

  // Links `args` plainly and through the wrappers into `folder`; the trimmed
  // link must not fall back, nor come out larger.
  std::pair<std::string, std::string> link_both(const std::string& triplet, const args_t& args, const std::string& name,
                                                const std::string& folder) {
    fs::create_directories(folder);
    std::string plain = folder + "/plain-" + name, trimmed = folder + "/" + name;
    for (bool wrapped : {false, true}) {
      args_t argv = args;
      argv.insert(argv.end(), {"-o", wrapped ? trimmed : plain});
      program_result r = build(triplet, "g++", argv, wrapped);
      EXPECT_EQ(r.status, 0) << (wrapped ? "trimmed: " : "plain: ") << r.err;
      if (wrapped) {
        EXPECT_EQ(r.err.find("sectrim:"), std::string::npos) << r.err;
      }
    }
    if (fs::exists(plain) && fs::exists(trimmed)) {
      EXPECT_LE(fs::file_size(trimmed), fs::file_size(plain));
    }
    return {plain, trimmed};
  }

  // A build through a build system's files: it trimmed without falling
  // back, kept the line table of main, and the program runs.
  void expect_built_and_running(const program_result& built, const std::string& exe) {
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    EXPECT_EQ((built.out + built.err).find("sectrim:"), std::string::npos) << built.out << built.err;
    EXPECT_FALSE(symbols(exe).count("ZN9Inventory9clear_allEv")) << "not trimmed";
    EXPECT_TRUE(functions_with_lines("x86_64-w64-mingw32", exe)["main"]);
    if (!have_tool("wine")) return;
    program_result r = wine(exe);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("caught: "), std::string::npos) << r.out;
  }

  void expect_same_run(const std::string& triplet, const std::string& plain, const std::string& trimmed) {
    if (triplet.rfind("x86_64", 0) != 0 || !have_tool("wine")) return;
    program_result a = wine(plain), b = wine(trimmed);
    EXPECT_NE(a.out, "") << a.err;
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.status, a.status);
  }
};

// A function that goes throws the only object of a class: its typeinfo (a
// COMDAT) goes with it, and the debug information that still names it
// must leave the linker nothing to fail on.
TEST_P(debug_builds, TheOnlyThrowOfAClassGoes) {
  write_file(root + "/src dir/t.cpp", THROW_SOURCE);
  for (std::string target : {"x86_64", "i686"}) {
    std::string triplet = target + "-w64-mingw32";
    for (const char* opt : {"-O0", "-O2"}) {
      for (bool gc : {false, true}) {
        SCOPED_TRACE(target + " " + opt + (gc ? " --gc-sections" : ""));
        std::string object = root + "/t-" + target + opt + ".o";
        program_result c = run_program({triplet + "-g++", "-g", opt, "-ffunction-sections", "-fdata-sections", "-c",
                                        root + "/src dir/t.cpp", "-o", object});
        ASSERT_EQ(c.status, 0) << c.err;
        args_t args{object};
        if (gc) args.push_back("-Wl,--gc-sections");
        auto [plain, trimmed] = link_both(triplet, args, "t.exe", root + "/" + target + opt + (gc ? "gc" : ""));
        if (HasFailure()) return;
        EXPECT_FALSE(symbols(trimmed).count("Z14unused_throwerv"));
        expect_line_tables(triplet, plain, trimmed, {"main"});
        if (target == "x86_64" && have_tool("wine")) {
          EXPECT_EQ(wine(trimmed).status, 0);
        }
      }
    }
  }
}

// A C++ program of several classes, with the shared and the static runtime,
// both targets, -O0 -g and -O2 -g.
TEST_P(debug_builds, CppProgramWithDebugInformation) {
  for (std::string target : {"x86_64", "i686"}) {
    std::string triplet = target + "-w64-mingw32";
    for (const char* opt : {"-O0", "-O2"}) {
      for (bool shared_runtime : {true, false}) {
        SCOPED_TRACE(target + " " + opt + (shared_runtime ? " shared runtime" : " -static"));
        std::string folder = root + "/" + target + opt + (shared_runtime ? "shared" : "static");
        args_t args{"-g", opt, "-ffunction-sections", "-fdata-sections"};
        args.insert(args.end(), SHOP_SOURCES.begin(), SHOP_SOURCES.end());
        if (!shared_runtime) args.push_back("-static");
        auto [plain, trimmed] = link_both(triplet, args, "shop.exe", folder);
        if (HasFailure()) return;
        std::set<std::string> names = symbols(trimmed);
        EXPECT_FALSE(names.count("ZN9Inventory9clear_allEv"));
        EXPECT_FALSE(names.count("Z13unused_reportRK9Inventory"));
        expect_line_tables(triplet, plain, trimmed,
                           {"main", "_ZN9Inventory4takeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"});
        if (shared_runtime) copy_runtime_dlls(triplet, folder);
        expect_same_run(triplet, plain, trimmed);
      }
    }
  }
}

// A DLL with debug information that exports one function and loses what
// nothing calls (a throw of a class of its own, std::to_string), and the
// program that imports from it.
TEST_P(debug_builds, DllWithDebugInformation) {
  write_file(root + "/src dir/dll.cpp",
             "#include <string>\n"
             "struct Unrelated { int x; };\n"
             "int unused_thrower() { throw Unrelated{5}; }\n"
             "std::string unused_text(unsigned n) { return std::to_string(n); }\n"
             "__declspec(dllexport) int api(int x) { return x * 2 + 1; }\n");
  write_file(root + "/src dir/use.cpp",
             "#include <cstdio>\n__declspec(dllimport) int api(int);\n"
             "int main() { std::printf(\"%d\\n\", api(20)); return 0; }\n");
  for (std::string target : {"x86_64", "i686"}) {
    std::string triplet = target + "-w64-mingw32";
    for (const char* opt : {"-O0", "-O2"}) {
      SCOPED_TRACE(target + " " + opt);
      std::string folder = root + "/" + target + opt + "dll";
      fs::create_directories(folder + "/plain");
      args_t dll{"-g", opt, "-ffunction-sections", "-fdata-sections", "-shared", root + "/src dir/dll.cpp",
                 "-Wl,--out-implib," + folder + "/libapi.dll.a"};
      auto [plain_dll, trimmed_dll] = link_both(triplet, dll, "api.dll", folder);
      if (HasFailure()) return;
      EXPECT_EQ(pe_table(triplet, trimmed_dll, true), args_t{"_Z3apii"});
      EXPECT_EQ(pe_table(triplet, trimmed_dll, true), pe_table(triplet, plain_dll, true));
      expect_line_tables(triplet, plain_dll, trimmed_dll, {});
      EXPECT_FALSE(symbols(trimmed_dll).count("Z14unused_throwerv"));
      args_t exe{"-g", opt, "-ffunction-sections", "-fdata-sections", root + "/src dir/use.cpp", "-L" + folder, "-lapi"};
      auto [plain, trimmed] = link_both(triplet, exe, "use.exe", folder);
      if (HasFailure()) return;
      expect_line_tables(triplet, plain, trimmed, {"main"});
      // Each program beside its own DLL, under the name it imports.
      copy_runtime_dlls(triplet, folder);
      copy_runtime_dlls(triplet, folder + "/plain");
      fs::copy_file(plain_dll, folder + "/plain/api.dll");
      fs::copy_file(plain, folder + "/plain/use.exe");
      expect_same_run(triplet, folder + "/plain/use.exe", trimmed);
    }
  }
}

// CMake's RelWithDebInfo and Debug, through the tool-chain file.
TEST_P(debug_builds, CMakeBuildTypesWithDebugInformation) {
  if (!have_tool("cmake")) GTEST_SKIP() << "cmake is not installed";
  std::string folder = fs::path(wrapper("x86_64-w64-mingw32")).parent_path().string();
  for (const char* type : {"RelWithDebInfo", "Debug"}) {
    SCOPED_TRACE(type);
    std::string build_folder = root + "/cmake " + type;
    program_result c = run_program({"cmake", "-S", SHOP, "-B", build_folder, std::string("-DCMAKE_BUILD_TYPE=") + type,
                                    "-DCMAKE_TOOLCHAIN_FILE=" + folder + "/toolchain.cmake"});
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    expect_built_and_running(run_program({"cmake", "--build", build_folder}), build_folder + "/shop.exe");
  }
}

// Meson's default build type (debug: -O0 -g) and the shared runtime,
// through the cross file; part of the program as Meson's own static
// library (a thin archive, members named by paths).
TEST_P(debug_builds, MesonDefaultBuildType) {
  if (!have_tool("meson") || !have_tool("ninja")) GTEST_SKIP() << "meson or ninja is not installed";
  std::string project = root + "/meson shop";
  fs::create_directories(project);
  for (const std::string& source : SHOP_SOURCES) fs::copy_file(source, project + "/" + fs::path(source).filename().string());
  fs::copy_file(SHOP + "/shop.h", project + "/shop.h");
  write_file(project + "/meson.build",
             "project('shop', 'cpp', default_options: ['cpp_std=c++17'])\n"
             "stock = static_library('stock', ['inventory.cpp', 'report.cpp'])\n"
             "executable('shop', ['main.cpp', 'item.cpp'], link_with: stock)\n");
  std::string folder = fs::path(wrapper("x86_64-w64-mingw32")).parent_path().string();
  std::string build_folder = root + "/meson build";
  program_result c = run_program({"meson", "setup", "--cross-file", folder + "/cross.ini", build_folder, project});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  program_result b = run_program({"ninja", "-C", build_folder});
  copy_runtime_dlls("x86_64-w64-mingw32", build_folder);
  expect_built_and_running(b, build_folder + "/shop.exe");
}

WITH_BOTH_LINKERS(debug_builds);

}  // namespace
