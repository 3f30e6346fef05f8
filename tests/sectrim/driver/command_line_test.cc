// The linker's command line read into its inputs in the linker's order and
// the options that change how names are resolved.
#include "sectrim/driver/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sectrim/driver/pipeline.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using names = std::vector<std::string>;

// The statements as text: "o:a.o", "l:-lfoo" (searched) or "l:x.a", "(", ")",
// "def:x.def", "=:name", whole-archive and -Bstatic as "+w", "+s".
names statements(const sectrim_command_line& cmd) {
  // Statements are appended in the order they are stored, so comparing the result with an expected
  // list checks order as well as content.
  names out;
  for (const link_statement& st : cmd.link.statements) {
    switch (st.what) {
      case link_statement::kind::object:
        out.push_back("o:" + st.object->path);
        break;
      case link_statement::kind::library:
        // The suffixes have a fixed order, whole-archive before static: -lb read under both
        // -Bstatic and --whole-archive becomes "l:-lb+w+s". A library given by path has no "-l",
        // which tells lib/x.a from a searched name.
        out.push_back("l:" + std::string(st.library->search ? "-l" : "") + st.library->name +
                      (st.library->whole ? "+w" : "") + (st.library->static_only ? "+s" : ""));
        break;
      case link_statement::kind::group_start:
        out.push_back("(");
        break;
      case link_statement::kind::group_end:
        out.push_back(")");
        break;
      case link_statement::kind::def_file:
        out.push_back("def:" + st.text);
        break;
      case link_statement::kind::define:
        // Only the defined name is compared, not its value: "alias = target + 4" must leave
        // "alias", without the space before the equals sign.
        out.push_back("=:" + st.text);
        break;
    }
  }
  return out;
}

// The -Bstatic row checks that the two modes are independent: --no-whole-archive ends "+w" while
// "+s" lasts until -Bdynamic, and -static turns it on again for -ld. The first row has y.LIB in
// capitals, so the library suffix must match whatever its case.
TEST(CommandLine, InputsInTheLinkersOrder) {
  const std::pair<names, names> cases[] = {
      {{"a.o", "-lfoo", "-l", "bar", "--library=baz", "--library", "qux", "lib/x.a", "y.LIB", "z.dll"},
       {"o:a.o", "l:-lfoo", "l:-lbar", "l:-lbaz", "l:-lqux", "l:lib/x.a", "l:y.LIB", "l:z.dll"}},
      {{"--start-group", "liba.a", "x.o", "--end-group", "-(", "-lb", "-)"},
       {"(", "l:liba.a", "o:x.o", ")", "(", "l:-lb", ")"}},
      {{"-Bstatic", "-la", "--whole-archive", "-lb", "--no-whole-archive", "-Bdynamic", "-lc", "-static", "-ld"},
       {"l:-la+s", "l:-lb+w+s", "l:-lc", "l:-ld+s"}},
      {{"x.def", "--defsym", "alias = target + 4", "--defsym=other=x", "a.o"}, {"def:x.def", "=:alias", "=:other", "o:a.o"}},
      // Values of the linker's options are never inputs.
      {{"-m", "i386pep", "-plugin", "/usr/lib/gcc/x/liblto_plugin.so", "-Map", "out.map", "--out-implib", "libx.dll.a", "--subsystem", "windows",
        "a.o"},
       {"o:a.o"}},
  };
  for (const auto& [args, expected] : cases) {
    auto cmd = read_command_line("ld", args);
    EXPECT_EQ(statements(*cmd), expected) << args[0];
    // An empty reason means that the whole line was understood. This includes the row that loads
    // liblto_plugin.so, while another plugin must be reported.
    EXPECT_EQ(cmd->unmodelled, "") << args[0];
  }
}

TEST(CommandLine, OptionsThatChangeResolution) {
  // Options that take a value appear here both with the value as the next argument and joined by
  // an equals sign; both forms must add to the same list.
  auto cmd = read_command_line("ld", {"-u", "one", "--undefined=two", "--require-defined", "three", "-e", "entry",
                                      "--wrap=malloc", "--wrap", "free", "--disable-auto-import",
                                      "--disable-stdcall-fixup", "--exclude-libs=liba.a:libb.a,libc.a",
                                      "--no-default-excludes", "a.o"});
  EXPECT_EQ(cmd->link.undefined, (names{"one", "two"}));
  EXPECT_EQ(cmd->link.required, (names{"three"}));
  EXPECT_EQ(cmd->link.entry, "entry");
  EXPECT_EQ(cmd->link.wrapped, (names{"malloc", "free"}));
  EXPECT_FALSE(cmd->link.auto_import);
  EXPECT_FALSE(cmd->link.stdcall_fixup);
  // One --exclude-libs value is split at colons as well as commas.
  EXPECT_EQ(cmd->excluded_libraries, (names{"liba.a", "libb.a", "libc.a"}));
  EXPECT_FALSE(cmd->default_excludes);
  // The roots join the -u names, the --require-defined name and the entry; the wrapped names are
  // not among them.
  EXPECT_EQ(cmd->linker_roots, (names{"one", "two", "three", "entry"}));
}

TEST(CommandLine, WhatTheAnalysisCannotFollowIsNamed) {
  const std::pair<names, const char*> cases[] = {
      {{"-T", "script.ld", "a.o"}, "linker script"},
      {{"--just-symbols=x.o", "a.o"}, "--just-symbols=x.o"},
      {{"-R", "x.o", "a.o"}, "-R"},
      {{"--dll-search-prefix=cyg", "a.o"}, "--dll-search-prefix"},
      {{"--allow-multiple-definition", "a.o"}, "--allow-multiple-definition"},
      {{"-plugin", "/opt/lib/other_plugin.so", "a.o"}, "plugin /opt/lib/other_plugin.so"},
  };
  for (const auto& [args, reason] : cases) {
    // An option that cannot be followed still yields a command line; the reason is left in
    // unmodelled.
    auto cmd = read_command_line("ld", args);
    // A substring is enough, so the message may say more than the expected words.
    EXPECT_NE(cmd->unmodelled.find(reason), std::string::npos) << cmd->unmodelled;
  }
}


// The final linker is told by the file that its name runs, links followed.
TEST(CommandLine, TheLinkerIsToldByItsFile) {
  temp_dir dir;
  fs::create_directories(dir / "bin");
  for (const char* file : {"bin/ld.lld-14", "bin/x86_64-w64-mingw32-ld"}) {
    // Both files have the same contents, so only their names can tell the flavors apart.
    write_file(dir / file, "#!/bin/sh\n");
    fs::permissions(dir / file, fs::perms::owner_all);
  }
  // The link's own name gives no hint of lld, so the right answer here depends on resolving it to
  // ld.lld-14.
  fs::create_symlink(dir / "bin/ld.lld-14", dir / "bin/ld-real");
  fs::create_symlink(dir / "bin/x86_64-w64-mingw32-ld", dir / "bin/ld-gnu");
  EXPECT_EQ(linker_flavor_of(dir / "bin/ld-real"), linker_flavor::lld);
  EXPECT_EQ(linker_flavor_of(dir / "bin/ld-gnu"), linker_flavor::bfd);
  EXPECT_EQ(linker_flavor_of(dir / "bin/ld.lld-14"), linker_flavor::lld);
  // A path that does not exist gives bfd rather than an error.
  EXPECT_EQ(linker_flavor_of(dir / "bin/missing"), linker_flavor::bfd);
}

}  // namespace

namespace {

// The arguments that go on to the linker.
names linker_words(const sectrim_command_line& cmd) {
  names out;
  for (const linker_arg& arg : cmd.linker_args) out.emplace_back(arg.text);
  return out;
}

}  // namespace

// The LTO plugin's options as the plugin reads them: lto-wrapper and the
// options it is given, the resolution file, what the linker adds after
// the LTO output, the plugin's own; the linker still gets every one.
TEST(CommandLine, TheLtoPluginsOptions) {
  const names given = {"-plugin", "/gcc/liblto_plugin.so", "-plugin-opt=/gcc/lto-wrapper",
                       "-plugin-opt=-fresolution=/tmp/cc1.res", "-plugin-opt=-pass-through=-lgcc",
                       "-plugin-opt=-pass-through=-lmsvcrt", "-plugin-opt=-linker-output-known",
                       "-plugin-opt=-fno-fat-lto-objects", "--plugin-opt", "-sym-style=win32", "-o", "p.exe", "a.o"};
  auto cmd = read_command_line("ld", given);
  EXPECT_EQ(cmd->lto.plugin, "/gcc/liblto_plugin.so");
  EXPECT_EQ(cmd->lto.wrapper_argv, (names{"/gcc/lto-wrapper", "-fresolution=/tmp/cc1.res", "-fno-fat-lto-objects"}));
  EXPECT_EQ(cmd->lto.resolution, "/tmp/cc1.res");
  EXPECT_EQ(cmd->lto.pass_through, (names{"-lgcc", "-lmsvcrt"}));
  EXPECT_EQ(cmd->lto.own, (names{"-linker-output-known", "-sym-style=win32"}));
  EXPECT_EQ(linker_words(*cmd), given);
  EXPECT_EQ(cmd->object_list.size(), 1u);
  EXPECT_TRUE(cmd->unmodelled.empty());
}

// Standing in for collect2, the wrapper takes collect2's own options; the
// linker itself gets them as they are, as it would from anyone else.
TEST(CommandLine, Collect2sOwnOptionsNeverReachTheLinker) {
  const names given = {"-flto", "-flto=auto", "-flto-partition=none", "-fno-lto", "-fuse-ld=bfd", "-debug",
                       "-plugin", "/x/liblto_plugin.so", "-o", "p.exe", "a.o", "-f", "x"};
  auto as_collect2 = read_command_line("ld", [&] {
    names args{"--collect2"};
    args.insert(args.end(), given.begin(), given.end());
    return args;
  }());
  EXPECT_EQ(linker_words(*as_collect2), (names{"-plugin", "/x/liblto_plugin.so", "-o", "p.exe", "a.o", "-f", "x"}));
  EXPECT_EQ(linker_words(*read_command_line("ld", given)), given);
}
