// The rewriter on any bytes, in both of its ways with a missing file name.
#include <cstdint>
#include <cstdio>
#include <string>

#include "secsplit/rewriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  for (bool unchanged : {false, true}) {
    std::FILE* in = input.empty() ? std::tmpfile() : fmemopen(input.data(), input.size(), "rb");
    std::FILE* out = std::fopen("/dev/null", "wb");
    if (!in || !out) return 0;
    std::string why;
    rewrite_options options;
    options.unchanged_without_file_name = unchanged;
    options.why = &why;
    rewrite_stream(in, out, options);
    std::fclose(in);
    std::fclose(out);
  }
  return 0;
}
