#include "secsplit/rewriter.h"

#include <gtest/gtest.h>

#include <string>

#include "common/platform.h"
#include "tests/support/temp_dir.h"

namespace {

struct rewrite_case {
  const char* name;
  std::string input;
  std::string output;  // what is written, also when the result is rewrite_result::none
  rewrite_result result;
};

std::pair<std::string, rewrite_result> rewrite(const std::string& input) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  rewrite_result result = rewrite_stream(in, out);
  std::string text(std::ftell(out), '\0');
  std::rewind(out);
  if (!text.empty()) {
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
  }
  std::fclose(in);
  std::fclose(out);
  return {text, result};
}

// Gives the name hello.c, which then appears in the composed section names of literals.
const char* const FILE_LINE = "\t.file\t\"hello.c\"\n";

TEST(Rewriter, Cases) {
  const std::string file = FILE_LINE;
  const rewrite_case cases[] = {
      {"worked run",
       file + "\t.section .rdata,\"dr\"\n\t.align 4\nLC0:\n\t.ascii \"hi\\0\"\nLC1:\n\t.ascii \"yo\\0\"\n"
              "\t.section .text$main,\"x\"\n\t.globl _table\n\t.section .rdata,\"dr\"\n\t.align 4\n_table:\n\t.long 1\n",
       file + "\t.section .rdata$$7$$hello.c$$LC0,\"dr0\"\n\t.align 4\nLC0:\n\t.ascii \"hi\\0\"\n"
              "\t.section .rdata$$9$$hello.c$$LC1,\"dr0\"\nLC1:\n\t.ascii \"yo\\0\"\n"
              "\t.section .text$main,\"x\"\n\t.globl _table\n\t.section .rdata$$7$$_table,\"dr0\"\n\t.align 4\n_table:\n\t.long 1\n",
       rewrite_result::done},
      {"empty input", "", "", rewrite_result::none},
      {"nothing to split", file + "\t.text\n_f:\n\tret\n", file + "\t.text\n_f:\n\tret\n", rewrite_result::none},
      {"file name characters",
       "\t.file\t\"../src/My File-2.c\"\n\t.section .rdata,\"dr\"\nLC0:\n",
       "\t.file\t\"../src/My File-2.c\"\n\t.section .rdata$$9$$.._src_My_File_2.c$$LC0,\"dr0\"\nLC0:\n", rewrite_result::done},
      {"file name without quotes runs to the line end", ".file x.c\n.section .rdata\nLC0:\n",
       ".file x.c\n.section .rdata$$9$$x.c_$$LC0\nLC0:\n", rewrite_result::done},
      {"a comma does not end the global name", ".file \"a.c\"\n.globl _a,_b\n.section .rdata,\"dr\"\n",
       ".file \"a.c\"\n.globl _a,_b\n.section .rdata$$9$$_a,_b,\"dr0\"\n", rewrite_result::done},
      {"a .globl line ends plain .rdata",
       file + ".section .rdata\n.globl _x\nLC0:\n.ascii \"a\"\n",
       file + ".globl _x\n.section .rdata\nLC0:\n.ascii \"a\"\n", rewrite_result::none},
      {"a held .align uses up the .globl, and stays in the section it was asked in",
       file + ".globl _x\n.align 4\n.section .rdata\nLC0:\n",
       file + ".globl _x\n.align 4\n.section .rdata$$9$$hello.c$$LC0\nLC0:\n", rewrite_result::done},
      {"label forms",
       file + ".section .rdata\nL:\nLC:\nLC12:\nLCX0:\nLFE0:\n",
       file + ".section .rdata$$9$$hello.c$$L\nL:\n.section .rdata$$9$$hello.c$$LC\nLC:\n.section .rdata$$9$$hello.c$$LC12\nLC12:\n"
              "LCX0:\nLFE0:\n",
       rewrite_result::done},
      {"indented lines keep their indentation",
       "  .file \"i.c\"\n   .section\t.rdata , \"dr\"\n  \tLC3:\n",
       "  .file \"i.c\"\n   .section\t.rdata$$9$$i.c$$LC3 , \"dr0\"\n  \tLC3:\n", rewrite_result::done},
      {"other section names", file + ".section .rdata$x\nLC0:\n.section .RDATA\nLC1:\n.section .rdata2\nLC2:\n",
       file + ".section .rdata$x\nLC0:\n.section .RDATA\nLC1:\n.section .rdata2\nLC2:\n", rewrite_result::none},
      {"every held .align is written, in order", file + ".section .rdata\n.align 4\n.align 8\nLC0:\n",
       file + ".section .rdata$$6$$hello.c$$LC0\n.align 4\n.align 8\nLC0:\n", rewrite_result::done},
      {"an .align held at the end is written", file + ".text\n.align 4", file + ".text\n.align 4", rewrite_result::none},
      {"the last line without a line feed", file + ".section .rdata\nLC0:", file + ".section .rdata$$9$$hello.c$$LC0\nLC0:",
       rewrite_result::done},
  };
  for (const rewrite_case& c : cases) {
    auto [output, result] = rewrite(c.input);
    EXPECT_EQ(output, c.output) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
  }
}

// Faults seen with real compiler output, each mended.
TEST(Rewriter, ItemsStayInTheirSections) {
  const std::string file = FILE_LINE;
  const rewrite_case cases[] = {
      {"section directives end plain .rdata: branch labels stay in code",
       file + "\t.section .rdata,\"dr\"\nLC0:\n\t.ascii \"hi\\0\"\n\t.text\n_helper:\n\tjmp\tL2\nL3:\n\tret\nL2:\n"
              "\t.data\nL4:\n\t.bss\nL5:\n\t.section .rdata,\"dr\"\n\t.pushsection .text\nL6:\n\t.popsection\nL7:\n"
              "\t.section .rdata,\"dr\"\n\t.previous\nL8:\n",
       file + "\t.section .rdata$$9$$hello.c$$LC0,\"dr0\"\nLC0:\n\t.ascii \"hi\\0\"\n\t.text\n_helper:\n\tjmp\tL2\nL3:\n\tret\nL2:\n"
              "\t.data\nL4:\n\t.bss\nL5:\n\t.section .rdata,\"dr\"\n\t.pushsection .text\nL6:\n\t.popsection\nL7:\n"
              "\t.section .rdata,\"dr\"\n\t.previous\nL8:\n",
       rewrite_result::done},
      {"a static constant after a held section line goes to plain .rdata",
       file + "\t.text\n\t.section .rdata,\"dr\"\n\t.align 4\n_stab:\n\t.long\t1\n\t.globl\t_gfirst\n\t.align 4\n_gfirst:\n"
              "\t.long\t5\n\t.text\n",
       file + "\t.text\n\t.section .rdata,\"dr\"\n\t.align 4\n_stab:\n\t.long\t1\n\t.globl\t_gfirst\n\t.align 4\n_gfirst:\n"
              "\t.long\t5\n\t.text\n",
       rewrite_result::none},
      {"a second global after a global rewrite goes back to plain .rdata",
       ".file\t\"s.c\"\n\t.globl\tgsecond\n\t.section .rdata,\"dr\"\n\t.align 4\ngsecond:\n\t.long\t6\n\t.globl\tgfirst\n"
       "\t.align 4\ngfirst:\n\t.long\t5\n",
       ".file\t\"s.c\"\n\t.globl\tgsecond\n\t.section .rdata$$7$$gsecond,\"dr0\"\n\t.align 4\ngsecond:\n\t.long\t6\n\t.globl\tgfirst\n"
       "\t.section .rdata,\"dr\"\n\t.align 4\ngfirst:\n\t.long\t5\n",
       rewrite_result::done},
      {"a global named L is still a symbol",
       file + "\t.globl\t_a\n\t.section .rdata,\"dr\"\n_a:\n\t.long 1\n\t.globl\tLoad\nLoad:\n\t.long 2\n",
       file + "\t.globl\t_a\n\t.section .rdata$$9$$_a,\"dr0\"\n_a:\n\t.long 1\n\t.globl\tLoad\n\t.section .rdata,\"dr\"\nLoad:\n\t.long 2\n",
       rewrite_result::done},
      {"a static constant after a literal's section goes back to plain .rdata",
       file + "\t.section .rdata,\"dr\"\nLC0:\n\t.ascii \"a\\0\"\n\t.align 4\n_stab:\n\t.long 1\nLC1:\n\t.ascii \"b\\0\"\n",
       file + "\t.section .rdata$$9$$hello.c$$LC0,\"dr0\"\nLC0:\n\t.ascii \"a\\0\"\n\t.section .rdata,\"dr\"\n\t.align 4\n_stab:\n"
              "\t.long 1\n\t.section .rdata$$9$$hello.c$$LC1,\"dr0\"\nLC1:\n\t.ascii \"b\\0\"\n",
       rewrite_result::done},
      {"local labels of other forms after a composed line stay in its section",
       file + "\t.section .rdata,\"dr\"\nLC0:\n\t.long L5\n.LFB6:\n\t.long 0\nLFE1:\n",
       file + "\t.section .rdata$$9$$hello.c$$LC0,\"dr0\"\nLC0:\n\t.long L5\n.LFB6:\n\t.long 0\nLFE1:\n", rewrite_result::done},
      {"a held section line goes out before the next section directive",
       file + "\t.text\n\t.section .rdata,\"dr\"\n\t.align 4\n\t.section .text$f,\"x\"\n",
       file + "\t.text\n\t.section .rdata,\"dr\"\n\t.align 4\n\t.section .text$f,\"x\"\n", rewrite_result::none},
      {"x86-64 literals and jump tables get sections of their own",
       "\t.file\t\"s.c\"\n\t.text\n\t.section .rdata,\"dr\"\n.LC0:\n\t.ascii \"hi\\0\"\n\t.align 8\n.LC1:\n\t.long 0\n"
       "\t.section\t.text.startup,\"x\"\n\t.section .rdata,\"dr\"\n\t.align 4\n.L12:\n\t.long\t.L17-.L12\n"
       "\t.long\t.L18-.L12\n\t.text\n.L17:\n",
       "\t.file\t\"s.c\"\n\t.text\n\t.section .rdata$$9$$s.c$$.LC0,\"dr0\"\n.LC0:\n\t.ascii \"hi\\0\"\n"
       "\t.section .rdata$$6$$s.c$$.LC1,\"dr0\"\n\t.align 8\n.LC1:\n\t.long 0\n"
       "\t.section\t.text.startup,\"x\"\n\t.section .rdata$$7$$s.c$$.L12,\"dr0\"\n\t.align 4\n.L12:\n\t.long\t.L17-.L12\n"
       "\t.long\t.L18-.L12\n\t.text\n.L17:\n",
       rewrite_result::done},
      {"other label forms keep their handling", file + "\t.section .rdata,\"dr\"\n.LCX:\n\t.long 1\n.LFE0:\n",
       file + "\t.section .rdata,\"dr\"\n.LCX:\n\t.long 1\n.LFE0:\n", rewrite_result::none},
  };
  for (const rewrite_case& c : cases) {
    auto [output, result] = rewrite(c.input);
    EXPECT_EQ(output, c.output) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
  }
}

// Every alignment line between the previous item (or the section change) and
// an item's label goes, in order and unchanged, after the item's own section
// line; nothing else moves, and nothing leaves the section the input has it in.
TEST(Rewriter, AlignmentGoesWithItsItem) {
  const std::string file = FILE_LINE;
  const std::string sec = "\t.section .rdata,\"dr\"\n";
  // The item's section line: its alignment's digit, the file, the label.
  auto item = [](const char* label, char rank) {
    return std::string("\t.section .rdata$$") + rank + "$$hello.c$$" + label + ",\"dr0\"\n";
  };
  const rewrite_case cases[] = {
      {"clang: .p2align before a vector constant",
       file + sec + "\t.p2align\t4\n.LC0:\n\t.long 1,2,3,4\n",
       file + item(".LC0", '5') + "\t.p2align\t4\n.LC0:\n\t.long 1,2,3,4\n", rewrite_result::done},
      {"every directive form, with fill and maximum operands, in order",
       file + sec + "\t.balign 8\n\t.p2align 4,0x0\n\t.balignw 4,0x9090\n\t.balignl 8,0,4\n\t.p2alignw 2,0\n"
              "\t.p2alignl 3\n\t.align 16\nLC0:\n",
       file + item("LC0", '5') + "\t.balign 8\n\t.p2align 4,0x0\n\t.balignw 4,0x9090\n\t.balignl 8,0,4\n\t.p2alignw 2,0\n"
              "\t.p2alignl 3\n\t.align 16\nLC0:\n",
       rewrite_result::done},
      {"alignment between two items goes with the second",
       file + sec + "LC0:\n\t.ascii \"a\\0\"\n\t.p2align 3\n\t.balign 16\nLC1:\n\t.quad 1\n",
       file + item("LC0", '9') + "LC0:\n\t.ascii \"a\\0\"\n" + item("LC1", '5') + "\t.p2align 3\n\t.balign 16\nLC1:\n\t.quad 1\n",
       rewrite_result::done},
      {"empty and comment lines among the alignment lines keep their order",
       file + sec + "\t.p2align 4  # -- Begin\n\n# a comment\n\t/* another */\n\t.balign 32\n.LC0:\n",
       file + item(".LC0", '4') + "\t.p2align 4  # -- Begin\n\n# a comment\n\t/* another */\n\t.balign 32\n.LC0:\n",
       rewrite_result::done},
      {"data without a label right after the section line stays in plain .rdata",
       file + "\t.text\n" + sec + "\t.long 5\nLC0:\n\t.long 6\n",
       file + "\t.text\n" + sec + "\t.long 5\n" + item("LC0", '9') + "LC0:\n\t.long 6\n", rewrite_result::done},
      {"alignment before data without a label stays with that data",
       file + sec + "\t.p2align 3\n\t.quad 7\n\t.p2align 4\nLC0:\n",
       file + sec + "\t.p2align 3\n\t.quad 7\n" + item("LC0", '5') + "\t.p2align 4\nLC0:\n", rewrite_result::done},
      {"alignment asked before a section change stays in the section it was asked in",
       file + "\t.text\n\t.p2align 4\n" + sec + "\t.p2align 3\nLC0:\n",
       file + "\t.text\n\t.p2align 4\n" + item("LC0", '6') + "\t.p2align 3\nLC0:\n", rewrite_result::done},
      {"alignment before a static constant goes with it into plain .rdata",
       file + sec + "LC0:\n\t.byte 1\n\t.p2align 4\n_stab:\n\t.long 1\n",
       file + item("LC0", '9') + "LC0:\n\t.byte 1\n" + sec + "\t.p2align 4\n_stab:\n\t.long 1\n", rewrite_result::done},
      {"a .globl among the alignment lines waits with them",
       file + sec + "LC0:\n\t.byte 1\n\t.p2align 4\n\t.globl _g\n_g:\n\t.long 1\n",
       file + item("LC0", '9') + "LC0:\n\t.byte 1\n" + sec + "\t.p2align 4\n\t.globl _g\n_g:\n\t.long 1\n", rewrite_result::done},
      {"alignment held at the end stays in plain .rdata",
       file + "\t.text\n" + sec + "\t.p2align 4\n", file + "\t.text\n" + sec + "\t.p2align 4\n", rewrite_result::none},
      {"alignment before a section change out of a held .rdata",
       file + sec + "\t.balign 8\n\t.text\n", file + sec + "\t.balign 8\n\t.text\n", rewrite_result::none},
      {"a COMDAT .rdata is no plain .rdata",
       file + "\t.section\t.rdata,\"dr\",one_only,.str\n\t.p2align 2\n.LC0:\n\t.asciz \"a\"\n",
       file + "\t.section\t.rdata,\"dr\",one_only,.str\n\t.p2align 2\n.LC0:\n\t.asciz \"a\"\n", rewrite_result::none},
      {"the global rewrite keeps alignment asked before its .globl where it was",
       file + "\t.text\n\t.p2align 4\n\t.globl _t\n" + sec + "\t.p2align 3\n_t:\n",
       file + "\t.text\n\t.p2align 4\n\t.globl _t\n\t.section .rdata$$6$$_t,\"dr0\"\n\t.p2align 3\n_t:\n", rewrite_result::done},
      {"directive names are matched whole", file + sec + "\t.alignx 4\nLC0:\n",
       file + sec + "\t.alignx 4\n" + item("LC0", '9') + "LC0:\n", rewrite_result::done},
  };
  for (const rewrite_case& c : cases) {
    auto [output, result] = rewrite(c.input);
    EXPECT_EQ(output, c.output) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
  }
}

TEST(Rewriter, LongLinesAreHandledWhole) {
  // A piece of a long line must not pass for a label or a directive.
  std::string data = "\t.ascii \"" + std::string(300, 'x') + "\"\n";
  std::string tricky = "\t.ascii \"" + std::string(248, 'y') + "LC9:\"\n";
  std::string input = std::string(FILE_LINE) + ".section .rdata\nLC0:\n" + data + tricky;
  auto [output, result] = rewrite(input);
  EXPECT_EQ(output, std::string(FILE_LINE) + ".section .rdata$$9$$hello.c$$LC0\nLC0:\n" + data + tricky);
  EXPECT_EQ(result, rewrite_result::done);
}

TEST(Rewriter, LabelBeforeAnyFileNameIsAnError) {
  for (std::string head : {"", ".file \"\"\n", ".file\n"}) {
    testing::internal::CaptureStderr();
    auto [output, result] = rewrite(head + ".section .rdata\n.ascii \"x\"\nLC0:\n.ascii \"y\"\n");
    EXPECT_EQ(result, rewrite_result::no_file_name);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: no original file name in assembler source.\n");
    EXPECT_EQ(output, head + ".section .rdata\n.ascii \"x\"\n");
  }
}

// In GNU as a digit among the section flags is a power of two for the alignment, so 0 asks for 2^0
// = 1 byte and leaves the rest to the item's own alignment lines. The digit goes right before the
// closing quote. A line that has a digit already, no flags or no closing quote must stay as it is.
TEST(AlignByItem, FlagsGetTheDigit) {
  const std::pair<std::string, std::string> cases[] = {
      {"\t.section .rdata$$a,\"dr\"\n", "\t.section .rdata$$a,\"dr0\"\n"},
      {"\t.section .rdata$$a, \"drw\"\n", "\t.section .rdata$$a, \"drw0\"\n"},
      {"\t.section .rdata$$a,\"dr4\"\n", "\t.section .rdata$$a,\"dr4\"\n"},  // asked for already
      {"\t.section .rdata$$a\n", "\t.section .rdata$$a\n"},                  // no flags
      {"\t.section .rdata$$a,\"dr", "\t.section .rdata$$a,\"dr"},            // no closing quote
  };
  // `auto` without a reference copies each pair, which gives align_by_item a string that it can
  // change in place although the table is const.
  for (auto [line, aligned] : cases) {
    align_by_item(line);
    EXPECT_EQ(line, aligned);
  }
}

// The digit is 9 minus the base-two logarithm, rounded down: 16 gives 9 - 4 = 5, and 3 gives 8
// just as 2 does. At 512 it reaches 0 and stays there for larger values, so it remains a single
// digit. The linker orders these sections by name, so lower digits, the larger alignments, come
// first, which saves padding between the items.
TEST(AlignmentRank, MostAlignedFirst) {
  const std::pair<uint64_t, const char*> cases[] = {{1, "9"}, {2, "8"}, {3, "8"}, {4, "7"},   {8, "6"},
                                                    {16, "5"}, {32, "4"}, {512, "0"}, {4096, "0"}};
  for (auto [alignment, rank] : cases) EXPECT_EQ(alignment_rank(alignment), rank) << alignment;
}

// Offset 16 is the end of "\t.section .rdata": one tab, eight characters, one space and six
// characters. Both names go in at the same offset, so the one inserted last stands first, and the
// parts of a name have to be inserted from last to first.
TEST(InsertName, InsertsDollarsAndName) {
  std::string line = "\t.section .rdata,\"dr\"\n";
  insert_name(line, 16, "LC0");
  insert_name(line, 16, "a.c");
  EXPECT_EQ(line, "\t.section .rdata$$a.c$$LC0,\"dr\"\n");
}

TEST(RewriteSource, FilesAndTheirErrors) {
  temp_dir dir;
  std::string out = dir / "out.s";
  testing::internal::CaptureStderr();
  EXPECT_EQ(rewrite_source((dir / "missing.s").c_str(), out.c_str()), rewrite_result::no_source);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: could not open assembler source.\n");
  EXPECT_FALSE(file_exists(out));

  write_file(dir / "plain.s", "\t.text\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(rewrite_source((dir / "plain.s").c_str(), (dir / "no/such/dir.s").c_str()), rewrite_result::no_output);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: could not open output file.\n");

  EXPECT_EQ(rewrite_source((dir / "plain.s").c_str(), out.c_str()), rewrite_result::none);
  EXPECT_FALSE(file_exists(out));

  write_file(dir / "split.s", ".file \"a.c\"\n.section .rdata\nLC0:\n");
  EXPECT_EQ(rewrite_source((dir / "split.s").c_str(), out.c_str()), rewrite_result::done);
  EXPECT_EQ(read_file(out), ".file \"a.c\"\n.section .rdata$$9$$a.c$$LC0\nLC0:\n");
  EXPECT_EQ(read_file(dir / "split.s"), ".file \"a.c\"\n.section .rdata\nLC0:\n");
  // A name taken is never written over: the copy made must go first.
  write_file(dir / "bad.s", ".section .rdata\nLC0:\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(rewrite_source((dir / "split.s").c_str(), out.c_str()), rewrite_result::no_output);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(out), ".file \"a.c\"\n.section .rdata$$9$$a.c$$LC0\nLC0:\n");
  remove_temp_file(out);

  testing::internal::CaptureStderr();
  EXPECT_EQ(rewrite_source((dir / "bad.s").c_str(), out.c_str()), rewrite_result::no_file_name);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(file_exists(out));
}

}  // namespace
