// An object copier for benchmarks: takes 2 ms, as a small objcopy run
// might, and writes an empty output file (the last argument).
#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (argc < 2 || argv[argc - 1][0] == '@') return 0;
  std::FILE* out = std::fopen(argv[argc - 1], "wb");
  return out && std::fclose(out) == 0 ? 0 : 1;
}
