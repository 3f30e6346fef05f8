// The copies that sectrim writes against those of the target's own object
// copier: for the same removals (the sections that go, the undefined
// symbols that only they used), the executables that the real linker makes
// of the two are the same, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "sectrim/model/analysis.h"
#include "sectrim/model/libraries.h"
#include "sectrim/format/archive_writer.h"
#include "sectrim/format/coff_writer.h"
#include "sectrim/driver/command_line.h"
#include "sectrim/model/decision.h"
#include "sectrim/model/pull_check.h"
#include "sectrim/driver/link.h"
#include "sectrim/driver/pipeline.h"
#include "sectrim/driver/tool_runner.h"
#include "tests/support/objects.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using args_t = std::vector<std::string>;

struct writer_against_objcopy : testing::Test {
  temp_dir dir;

  // The linker's command line that the compiler driver makes for `args`:
  // a -wrapper records collect2's arguments instead of linking.
  args_t link_arguments(const std::string& triplet, const std::string& driver, const args_t& args) {
    std::string recorder = dir / "record-link";
    write_file(recorder,
               "#!/bin/sh\nprogram=$1\nshift\ncase \"${program##*/}\" in\n"
               "  collect2) printf '%s\\0' \"$@\" > \"" + dir / "link-args" + "\" ;;\n"
               "  *) exec \"$program\" \"$@\" ;;\nesac\n");
    fs::permissions(recorder, fs::perms::owner_all);
    args_t argv{triplet + "-" + driver};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-wrapper", recorder});
    program_result r = run_program(argv, {dir.path(), "", {}, ""});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string text = read_file(dir / "link-args");
    args_t out;
    // Relies on the NUL after each argument, the last one included. For "-o\0a.exe\0" the first
    // find stops at 2 and gives "-o", the second starts at 3, stops at 8 and gives "a.exe", and
    // `at` becomes 9, the size. Two NULs in a row give an empty argument, which is kept.
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\0', at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  // Objects of `sources`, compiled in the test's folder: the driver's own
  // temporary objects are gone once the recorded link returns.
  args_t compiled(const std::string& triplet, const std::string& driver, const args_t& flags,
                  const std::string& folder, const args_t& sources) {
    fs::create_directories(dir / folder);
    args_t objects;
    for (const std::string& source : sources) {
      // Only the stem of the source names the object, so two sources of one call must not share a
      // stem: the second object would replace the first.
      std::string object = dir / (folder + "/" + fs::path(source).stem().string() + ".o");
      args_t argv{triplet + "-" + driver};
      argv.insert(argv.end(), flags.begin(), flags.end());
      argv.insert(argv.end(), {"-c", source, "-o", object});
      program_result r = run_program(argv);
      EXPECT_EQ(r.status, 0) << r.err;
      objects.push_back(object);
    }
    return objects;
  }

  // A library's trimmed copy at `path`: each member that lost something as
  // the copy in `copies`, the others as they are; the index without what
  // went.
  void write_library(library& lib, const std::map<uint32_t, std::string>& copies,
                     const std::map<uint32_t, symbol_use>& uses, const std::string& path) {
    ar::archive_builder builder;
    // Members are added in their old order and none is left out, so member numbers mean the same
    // in the copy as in `lib`. The index loop below depends on that when it passes e.member on
    // unchanged.
    for (uint32_t m = 0; m < lib.index.members().size(); ++m) {
      std::string_view bytes, header = lib.index.member_header(m);
      std::string why;
      auto copy = copies.find(m);
      if (copy != copies.end())
        bytes = copy->second;
      else
        EXPECT_TRUE(lib.member_bytes(m, bytes, why)) << why;
      builder.add_member(lib.index.members()[m].name, header, bytes);
    }
    for (const ar::index_entry& e : lib.index.index()) {
      auto use = uses.find(e.member);
      // A member without an entry in `uses` was not trimmed and keeps all its index names. For a
      // trimmed one, a name that it no longer defines must go: the linker would otherwise pull the
      // member in for a symbol that it does not have.
      bool kept = use == uses.end() ||
                  std::find(use->second.defined.begin(), use->second.defined.end(), e.name) != use->second.defined.end();
      if (kept) builder.add_index(e.name, e.member);
    }
    std::string error, bytes;
    ASSERT_TRUE(builder.finish(error)) << error;
    for (std::string_view piece : builder.pieces()) bytes += piece;
    write_file(path, bytes);
  }

  // Trims the link both ways and links each; returns how many inputs lost
  // something.
  size_t check(const std::string& triplet, const args_t& link_args) {
    std::unique_ptr<sectrim_command_line> cmd = read_command_line("ld", link_args);
    analysis run(cmd->object_list, cmd->removal_list);
    std::string why;
    EXPECT_TRUE(analyse_objects(*cmd, run, process_runner(), why)) << why;
    link_plan plan;
    EXPECT_TRUE(settle_pulls(cmd->link, run, plan, why)) << why;
    size_t copied = 0;
    // Per way (ours, objcopy's): the objects' copies, and per library the
    // copies of its members.
    std::map<bool, std::map<const object_file*, std::string>> object_copies;
    std::map<bool, std::map<library*, std::map<uint32_t, std::string>>> member_copies;
    std::map<library*, std::map<uint32_t, symbol_use>> member_uses;
    for (size_t i = 0; i < run.objects.size(); ++i) {
      object_file& obj = *run.objects[i];
      object_plan& decided = plan.objects[i];
      copy_plan& d = decided.copy;
      // The object copier cannot turn a COMDAT copy's symbols into
      // references: such copies stay in both, with what they refer to (the
      // linker drops them).
      std::vector<int32_t> again;
      for (uint32_t symbol : d.undefined) again.push_back(obj.coff.symbol_section(symbol));
      while (!again.empty()) {
        int32_t number = again.back();
        again.pop_back();
        if (!d.gone[static_cast<size_t>(number - 1)]) continue;
        d.gone[static_cast<size_t>(number - 1)] = false;
        const coff::section& kept = obj.coff.section_at(number);
        for (uint32_t r = 0; r < kept.relocation_count; ++r) {
          uint32_t target = obj.coff.relocation_at(kept, r).symbol;
          if (obj.coff.symbol_section(target) > 0) again.push_back(obj.coff.symbol_section(target));
          std::string_view name = obj.coff.symbol_name(target);
          d.unneeded.erase(std::remove(d.unneeded.begin(), d.unneeded.end(), name), d.unneeded.end());
        }
      }
      d.undefined.clear();
      if (decided.state != object_state::stripped) continue;
      ++copied;
      std::string bytes, error;
      EXPECT_TRUE(write_copy(obj.coff, d, bytes, error)) << obj.display_name() << ": " << error;
      std::string input = dir / ("input-" + std::to_string(i) + ".o"), theirs = dir / ("objcopy-" + std::to_string(i) + ".o");
      write_file(input, std::string(obj.bytes));
      args_t argv{triplet + "-objcopy"};
      for (size_t k = 0; k < d.gone.size(); ++k)
        if (d.gone[k]) argv.insert(argv.end(), {"-R", std::string(obj.coff.sections()[k].name)});
      for (const std::string& symbol : d.unneeded) argv.push_back("--strip-unneeded-symbol=" + symbol);
      argv.insert(argv.end(), {input, theirs});
      program_result r = run_program(argv);
      EXPECT_EQ(r.status, 0) << r.err;
      if (obj.lib) {
        member_copies[false][obj.lib][obj.member_index] = bytes;
        member_copies[true][obj.lib][obj.member_index] = read_file(theirs);
        member_uses[obj.lib][obj.member_index] = decided_use(obj, decided);
      } else {
        object_copies[false][&obj] = bytes;
        object_copies[true][&obj] = read_file(theirs);
      }
    }
    std::map<bool, std::string> images;
    for (bool objcopy : {false, true}) {
      std::string way = objcopy ? "objcopy" : "ours";
      fs::create_directories(dir / way);
      std::vector<std::string> written;
      for (auto& [obj, bytes] : object_copies[objcopy]) {
        std::string& path = plan.object_paths[obj] = dir / (way + "/" + std::to_string(written.size()) + ".o");
        write_file(path, bytes);
        written.push_back(path);
      }
      for (auto& [lib, copies] : member_copies[objcopy]) {
        std::string& path = plan.library_paths[lib] =
            dir / (way + "/" + std::to_string(written.size()) + "-" + fs::path(lib->path).filename().string());
        write_library(*lib, copies, member_uses[lib], path);
        written.push_back(path);
      }
      // The target's own tools read every copy without a word.
      args_t objdump{triplet + "-objdump", "-rht"};
      objdump.insert(objdump.end(), written.begin(), written.end());
      program_result dump = run_program(objdump);
      EXPECT_EQ(dump.status, 0);
      EXPECT_EQ(dump.err, "");
      args_t argv = link_command(*cmd, run, plan);
      argv[0] = triplet + "-ld";
      std::string image = dir / (way + ".exe");
      for (size_t i = 1; i + 1 < argv.size(); ++i)
        if (argv[i] == "-o") argv[i + 1] = image;
      argv.push_back("--no-insert-timestamp");
      program_result r = run_program(argv, {dir.path(), "", {}, ""});
      EXPECT_EQ(r.status, 0) << r.err;
      images[objcopy] = read_file(image);
    }
    EXPECT_FALSE(images[false].empty());
    EXPECT_TRUE(images[false] == images[true]) << triplet << ": the executables differ";
    return copied;
  }
};

TEST_F(writer_against_objcopy, SameExecutables) {
  for (const char* target : {"i686", "x86_64"}) {
    std::string triplet = std::string(target) + "-w64-mingw32";
    // GTEST_SKIP returns from the whole test, so missing tools for i686 also leave x86_64 out.
    if (!have_target(target, "gcc") || !have_target(target, "objcopy")) GTEST_SKIP() << triplet << " tools missing";
    SCOPED_TRACE(triplet);
    // i686 without unwind tables: its .eh_frame copies are a matter of their
    // own.
    args_t flags{"-O2", "-ffunction-sections", "-fdata-sections"};
    if (std::string(target) == "i686") flags.push_back("-fno-asynchronous-unwind-tables");

    // The bundled sample.
    args_t sources;
    for (const char* source : {"main.c", "mathutil.c", "strutil.c", "table.c"})
      sources.push_back(std::string(SOURCE_DIR) + "/sample/" + source);
    args_t sample = compiled(triplet, "gcc", flags, "sample-" + triplet, sources);
    sample.insert(sample.end(), {"-o", dir / "sample.exe"});
    EXPECT_GT(check(triplet, link_arguments(triplet, "gcc", sample)), 0u);

    // A program of 120 objects, compiled one by one.
    fs::create_directories(dir / "many");
    args_t many = flags;
    // Each f<i>_used calls the next one, and the last, f119_used, calls none, so all 120 objects
    // are needed by the link. Nothing calls the f<i>_unused functions; with a section for each
    // function, that gives every object something to lose.
    for (int i = 0; i < 120; ++i) {
      std::string source = dir / ("many/f" + std::to_string(i) + ".c");
      write_file(source, "#include <string.h>\nextern int f" + std::to_string((i + 1) % 120) + "_used(int);\n" +
                             "static const char text" + std::to_string(i) + "[] = \"object " + std::to_string(i) +
                             "\";\nint f" + std::to_string(i) + "_used(int x) { return " +
                             (i + 1 < 120 ? "x > 0 ? f" + std::to_string(i + 1) + "_used(x - 1) : " : std::string()) +
                             "(int)strlen(text" + std::to_string(i) + ") + x; }\nint f" + std::to_string(i) +
                             "_unused(int x) { return x * " + std::to_string(i + 3) + "; }\n" +
                             (i == 0 ? "int main(int argc, char **argv) { (void)argv; return f0_used(argc); }\n" : ""));
      args_t compile = flags;
      compile.insert(compile.end(), {"-c", source, "-o", source + ".o"});
      compile.insert(compile.begin(), triplet + "-gcc");
      ASSERT_EQ(run_program(compile).status, 0);
      many.push_back(source + ".o");
    }
    many.insert(many.end(), {"-o", dir / "many.exe"});
    EXPECT_GT(check(triplet, link_arguments(triplet, "gcc", many)), 100u);

    // C++, linked with -static: libstdc++'s members are copied too.
    if (std::string(target) == "x86_64" && have_target(target, "g++")) {
      args_t shop_sources;
      for (const char* source : {"main.cpp", "item.cpp", "inventory.cpp", "report.cpp"})
        shop_sources.push_back(std::string(SOURCE_DIR) + "/tests/fixtures/programs/shop/" + source);
      args_t shop = compiled(triplet, "g++", {"-O2", "-ffunction-sections", "-fdata-sections"}, "shop", shop_sources);
      shop.push_back("-static");
      shop.insert(shop.end(), {"-o", dir / "shop.exe"});
      // The shop has only four objects of its own, so a count above 20 shows that at least 17
      // other inputs were trimmed as well.
      EXPECT_GT(check(triplet, link_arguments(triplet, "g++", shop)), 20u);
    }
  }
}

}  // namespace
