// Nothing that the linker's own garbage collection would drop survives
// sectrim: a library member's plain code and data that nothing reaches,
// an object's plain code under --gc-sections; what the linker keeps by its
// rules (TLS, constructors, .CRT$XCU, resources) stays; the trimmed link
// is never larger than the linkers' own collection.
#include <map>

#include "sectrim/model/linker_rules.h"
#include "tests/e2e/toolchain_fixture.h"
#include "tests/support/objects.h"

namespace {

using namespace toolchain_tests;

struct gc : toolchain {
  std::string src() const { return root + "/src dir"; }

  // Compiles or assembles each file of `sources` in the source folder with
  // `flags`; .rc files go through the target's windres.
  void make(const std::string& triplet, const std::vector<std::pair<std::string, std::string>>& sources,
            const args_t& flags) {
    for (const auto& [file, text] : sources) {
      write_file(src() + "/" + file, text);
      std::string object = file.substr(0, file.rfind('.')) + ".o";
      args_t argv{triplet + "-gcc"};
      if (file.size() > 3 && file.substr(file.size() - 3) == ".rc") {
        argv = {triplet + "-windres", file, "-o", object};
      } else {
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.insert(argv.end(), {"-c", file, "-o", object});
      }
      program_result r = run_program(argv, {src(), "", {}, ""});
      ASSERT_EQ(r.status, 0) << file << ": " << r.err;
    }
  }

  void archive(const std::string& triplet, const std::string& name, const args_t& members) {
    args_t argv{triplet + "-ar", "rcs", name};
    argv.insert(argv.end(), members.begin(), members.end());
    ASSERT_EQ(run_program(argv, {src(), "", {}, ""}).status, 0);
  }

  // Links plainly and through the wrappers (with `ours`, sectrim's own
  // options, too); both outputs, and what the trimmed link printed.
  struct linked {
    std::string plain, trimmed;
    program_result through;
  };
  linked link(const std::string& triplet, const std::string& driver, const args_t& args, const std::string& name,
              const args_t& ours = {}) {
    linked out{root + "/plain-" + name, root + "/trimmed-" + name, {}};
    args_t plain_args = args, trimmed_args = args;
    plain_args.insert(plain_args.end(), {"-o", out.plain});
    trimmed_args.insert(trimmed_args.end(), ours.begin(), ours.end());
    trimmed_args.insert(trimmed_args.end(), {"-o", out.trimmed});
    program_result p = build(triplet, driver, plain_args, false);
    EXPECT_EQ(p.status, 0) << p.err;
    out.through = build(triplet, driver, trimmed_args, true);
    EXPECT_EQ(out.through.status, 0) << out.through.err;
    return out;
  }

  void same_run(const linked& l) {
    if (!have_tool("wine")) return;
    program_result a = wine(l.plain), b = wine(l.trimmed);
    EXPECT_NE(a.out, "");
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.status, a.status);
  }
};

// A library member's plain .data and .text that nothing reaches go with
// what they hold; the rest of the member stays, and so does it.
TEST_P(gc, LibraryMembersLoseTheirPlainSectionsThatNothingReaches) {
  for (std::string target : {"x86_64", "i686"}) {
    SCOPED_TRACE(target);
    std::string triplet = target + "-w64-mingw32", u = target == "i686" ? "_" : "";
    make(triplet,
         {{"member.s", "\t.data\n\t.globl " + u + "unused_table\n" + u + "unused_table:\n\t.long 1, 2, 3, 4\n" +
                           "\t.text\n\t.globl " + u + "unused_code\n" + u + "unused_code:\n\tret\n" +
                           item(".text$used", u + "used", {}, "x", 0) + "\tret\n"},
          {"main.c", "#include <stdio.h>\nvoid used(void);\nint main(void) { used(); puts(\"member\"); return 0; }\n"}},
         {"-O2"});
    archive(triplet, "libm1.a", {"member.o"});
    linked l = link(triplet, "gcc", {"main.o", "-L.", "-lm1"}, "m.exe");
    std::set<std::string> before = symbols(l.plain), after = symbols(l.trimmed);
    for (const char* name : {"unused_table", "unused_code"}) {
      EXPECT_TRUE(before.count(name)) << name;
      EXPECT_FALSE(after.count(name)) << name;
    }
    EXPECT_TRUE(after.count("used"));
    if (target == "x86_64") same_run(l);
  }
}

// An object built without -ffunction-sections whose .text nothing reaches:
// it stays as the plain link has it, unless the link collects garbage
// itself; then sectrim takes it out, its function table (.pdata, which the
// linker keeps, and with it the code) too, and says so.
TEST_P(gc, PlainTextOfAnObjectGoesUnderGcSections) {
  std::string triplet = "x86_64-w64-mingw32";
  make(triplet,
       {{"lonely.c", "int lonely(int x) { return x * 41; }\n"},
        {"main.c", "#include <stdio.h>\nint main(void) { puts(\"lonely\"); return 0; }\n"}},
       {"-O2"});
  linked kept = link(triplet, "gcc", {"main.o", "lonely.o"}, "k.exe");
  EXPECT_TRUE(symbols(kept.trimmed).count("lonely"));
  linked collected = link(triplet, "gcc", {"main.o", "lonely.o", "-Wl,--gc-sections"}, "c.exe", {"-Wl,--ddis"});
  EXPECT_FALSE(symbols(collected.trimmed).count("lonely"));
  EXPECT_NE(collected.through.out.find("<FILE name=\"lonely.o\">\n\t\t<SECTION>.text</SECTION>"), std::string::npos)
      << collected.through.out;
  same_run(collected);
}

// What the linker keeps whatever refers to it stays: TLS data and its
// callback, constructors, a .CRT$XCU entry, resources; in an object and in
// a library member, with and without --gc-sections.
TEST_P(gc, WhatTheLinkerKeepsStays) {
  std::string triplet = "x86_64-w64-mingw32";
  const char* effects =
      "#include <stdio.h>\n#include <windows.h>\n"
      "__thread int counter = 5;\n"
      "int bump(void) { return ++counter; }\n"
      "__attribute__((constructor)) static void early(void) { puts(\"constructor\"); }\n"
      "static void crt_entry(void) { puts(\".CRT$XCU\"); }\n"
      "__attribute__((section(\".CRT$XCU\"), used)) static void (*crt_pointer)(void) = crt_entry;\n"
      "static void NTAPI on_tls(PVOID h, DWORD reason, PVOID r) { (void)h; (void)r;\n"
      "  if (reason == DLL_PROCESS_ATTACH) puts(\"tls callback\"); }\n"
      "__attribute__((section(\".CRT$XLB\"), used)) static PIMAGE_TLS_CALLBACK tls_pointer = on_tls;\n"
      "int unused_effect(int x) { return x + 3; }\n";
  const char* main_c =
      "#include <stdio.h>\n#include <windows.h>\nint bump(void);\n"
      "int main(void) {\n"
      "  HRSRC r = FindResourceA(NULL, \"GREETING\", RT_RCDATA);\n"
      "  HGLOBAL g = r ? LoadResource(NULL, r) : NULL;\n"
      "  printf(\"tls %d, resource %s\\n\", bump(), g ? (const char*)LockResource(g) : \"missing\");\n"
      "  return 0;\n}\n";
  make(triplet,
       {{"effects.c", effects}, {"main.c", main_c}, {"greeting.rc", "GREETING RCDATA { \"hello\\0\" }\n"}},
       {"-O2", "-ffunction-sections", "-fdata-sections"});
  archive(triplet, "libeffects.a", {"effects.o"});
  const std::pair<const char*, args_t> links[] = {
      {"object", {"main.o", "effects.o", "greeting.o"}},
      {"member", {"main.o", "greeting.o", "-L.", "-leffects"}},
  };
  for (const auto& [where, args] : links) {
    for (bool collect : {false, true}) {
      SCOPED_TRACE(std::string(where) + (collect ? " with --gc-sections" : ""));
      args_t all = args;
      if (collect) all.push_back("-Wl,--gc-sections");
      linked l = link(triplet, "gcc", all, std::string(where) + (collect ? "-gc.exe" : ".exe"));
      EXPECT_FALSE(symbols(l.trimmed).count("unused_effect"));
      EXPECT_GT(section_size(l.trimmed, ".rsrc"), 0u);
      EXPECT_EQ(section_size(l.trimmed, ".tls"), section_size(l.plain, ".tls"));
      if (!have_tool("wine")) continue;
      program_result r = wine(l.trimmed);
      for (const char* effect : {"constructor", ".CRT$XCU", "tls callback", "tls 6, resource hello"})
        EXPECT_NE(r.out.find(effect), std::string::npos) << effect << " in " << r.out;
      same_run(l);
    }
  }
}

// Each program of the tests, linked with the linkers' own collection and
// through sectrim alone: sectrim is never larger.
TEST_P(gc, NoLargerThanTheLinkersOwnCollection) {
  bool with_lld = have_tool("ld.lld");
  struct program {
    std::string name, driver;
    args_t sources;
  };
  std::string shop = std::string(SOURCE_DIR) + "/tests/fixtures/programs/shop/";
  const program programs[] = {
      {"sample", "gcc", {"main.c", "mathutil.c", "strutil.c", "table.c"}},
      {"shop", "g++", {shop + "main.cpp", shop + "item.cpp", shop + "inventory.cpp", shop + "report.cpp"}},
  };
  for (std::string target : {"x86_64", "i686"}) {
    for (const program& p : programs) {
      for (bool unwind : {true, false}) {
        if (!unwind && p.driver == "g++" && target == "x86_64") continue;  // needs its unwind tables
        SCOPED_TRACE(target + " " + p.name + (unwind ? "" : " without unwind tables"));
        std::string triplet = target + "-w64-mingw32";
        args_t args{"-O2", "-ffunction-sections", "-fdata-sections"};
        if (!unwind) args.push_back("-fno-asynchronous-unwind-tables");
        args.insert(args.end(), p.sources.begin(), p.sources.end());
        if (p.driver == "g++") args.push_back("-static");
        std::map<std::string, uintmax_t> sizes;
        auto size_of = [&](const std::string& way, args_t extra, bool wrapped) {
          args_t all = args;
          all.insert(all.end(), extra.begin(), extra.end());
          all.insert(all.end(), {"-o", root + "/" + way + ".exe"});
          program_result r = build(triplet, p.driver, all, wrapped);
          EXPECT_EQ(r.status, 0) << way << ": " << r.err;
          program_result s = run_program({triplet + "-strip", "-o", root + "/" + way + ".s", root + "/" + way + ".exe"});
          EXPECT_EQ(s.status, 0) << s.err;
          sizes[way] = fs::file_size(root + "/" + way + ".s");
        };
        size_of("ld-gc", {"-Wl,--gc-sections"}, false);
        if (with_lld) size_of("lld-gc", {"-wrapper", plain_lld(), "-Wl,--gc-sections"}, false);
        size_of("sectrim", {}, true);
        EXPECT_LE(sizes["sectrim"], sizes["ld-gc"]);
        if (with_lld) {
          EXPECT_LE(sizes["sectrim"], sizes["lld-gc"]);
        }
      }
    }
  }
}

// Under --gc-sections sectrim takes out everything that the linker's own
// collection would drop: the linker finds nothing more to drop in the
// copies but sections that define names its script defines itself (kept so
// that it pulls their members in as before; its definitions win).
TEST_P(gc, TheLinkerFindsNothingMoreToDrop) {
  if (lld()) GTEST_SKIP() << "GNU ld's --print-gc-sections";
  std::string shop = std::string(SOURCE_DIR) + "/tests/fixtures/programs/shop/";
  const std::pair<std::string, args_t> programs[] = {
      {"gcc", {"main.c", "mathutil.c", "strutil.c", "table.c"}},
      {"g++", {shop + "main.cpp", shop + "item.cpp", shop + "inventory.cpp", shop + "report.cpp", "-static"}},
  };
  std::set<std::string> script_names(linker_script_symbols().begin(), linker_script_symbols().end());
  for (std::string target : {"x86_64", "i686"}) {
    for (const auto& [driver, sources] : programs) {
      SCOPED_TRACE(target + " " + driver);
      std::string triplet = target + "-w64-mingw32";
      args_t args{"-O2", "-ffunction-sections", "-fdata-sections"};
      args.insert(args.end(), sources.begin(), sources.end());
      args.insert(args.end(), {"-o", root + "/gc.exe", "-Wl,--gc-sections,--print-gc-sections"});
      program_result r = build(triplet, driver, args, true);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("sectrim:"), std::string::npos) << r.err;
      std::istringstream lines(r.err);
      std::string line;
      std::regex removed(R"(removing unused section '([^']*)' in file '.*/([^/(]*)\((.*)\)')");
      while (std::getline(lines, line)) {
        if (line.find("removing unused section") == std::string::npos) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, removed)) << line;
        // Only a member's .bss that holds a name the script defines.
        EXPECT_EQ(m[1].str(), ".bss") << line;
        program_result lib = run_program({triplet + "-" + driver, "-print-file-name=" + m[2].str()});
        std::string library = lib.out.substr(0, lib.out.find('\n'));
        program_result member = run_program({triplet + "-ar", "p", library, m[3].str()});
        write_file(root + "/member.o", member.out);
        program_result nm = run_program({triplet + "-nm", root + "/member.o"});
        bool script_name = false;
        std::istringstream symbols_of(nm.out);
        std::string address, kind, name;
        while (symbols_of >> address >> kind >> name) script_name = script_name || (kind == "B" && script_names.count(name));
        EXPECT_TRUE(script_name) << line << "\n" << nm.out;
      }
    }
  }
}

WITH_BOTH_LINKERS(gc);

}  // namespace
