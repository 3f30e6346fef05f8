// secsplit: stands in the place of the assembler, gives each read-only item of
// the compiler's output a section of its own, then runs the real assembler.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/toolname.h"
#include "secsplit/rewriter.h"

namespace {

const char* const VERSION = "Version 1.22.1\n";
const char* const MSG_OUT_OF_MEMORY = "ERROR: out of memory.\n";

bool is_assembler_source(std::string_view arg) {
  return arg.size() > 2 && (ends_with_nocase(arg, ".s") || ends_with_nocase(arg, ".asm"));
}

// The rewritten copy lies beside its source: "<dir>/.-<base>".
std::string rewritten_copy_path(std::string_view source) {
  std::string_view base = base_name(source);
  std::string path(source.substr(0, source.size() - base.size()));
  return path.append(".-").append(base);
}

int run(int argc, char** argv) {
  std::string own_path = argc > 0 ? argv[0] : "";
  unsigned flags = resolve_toolname("as", own_path);
  std::string assembler;
  std::vector<std::string> args;    // for the assembler, sources replaced by their copies
  std::vector<std::string> copies;  // to remove at the end
  bool filter = false;
  bool source_seen = false;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (starts_with(arg, "--")) {
      std::string_view option = arg.substr(2);
      if (option == "proc") {
        filter = true;
        continue;
      }
      if (option == "assembler") {
        if (i + 1 < argc) assembler = argv[++i];
        continue;
      }
      if (option == "x64") {
        flags |= TOOL_X64;
        continue;
      }
      if (option == "version") {
        std::fputs(VERSION, stdout);
        return 0;
      }
      args.emplace_back(arg);
      continue;
    }
    if (!is_assembler_source(arg)) {
      args.emplace_back(arg);
      continue;
    }
    source_seen = true;
    std::string copy = rewritten_copy_path(arg);
    int result = rewrite_source(argv[i], copy.c_str());
    if (result == REWRITE_DONE) {
      args.push_back(copy);
      copies.push_back(copy);
      continue;
    }
    args.emplace_back(arg);
    if (result != REWRITE_NONE) break;  // the message is out; read no further
  }
  if (assembler.empty()) assembler = compose_toolname("as", flags);

  int status = 0;
  if (filter) {
    int result = rewrite_stream(stdin, stdout);
    std::fflush(stdout);
    return result == REWRITE_DONE || result == REWRITE_NONE ? 0 : 1;
  }
  args.insert(args.begin(), assembler);
  if (source_seen) {
    status = run_tool(args);
  } else {
    tool_pipe pipe;
    if (pipe.start(args)) {
      int result = rewrite_stream(stdin, pipe.stream());
      status = pipe.finish();
      // The assembler may have taken a cut-off source for a whole one.
      if (status == 0 && result != REWRITE_DONE && result != REWRITE_NONE) status = 1;
    } else {
      status = TOOL_NOT_STARTED;
    }
  }
  for (const std::string& copy : copies) std::remove(copy.c_str());
  return status == TOOL_NOT_STARTED ? 127 : status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs(MSG_OUT_OF_MEMORY, stderr);
    return 1;
  }
}
