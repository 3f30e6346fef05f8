// A stand-in for the linker, assembler, object dumper and object copier.
// Every call is recorded in $FAKE_LOG as "<seq>-<name>.args" (the arguments,
// each ended by a zero byte), plus the content of every argument that names a
// file (".file<k>") and, with FAKE_READ_STDIN set, standard input (".stdin").
// objdump prints the file $FAKE_DUMP; objcopy copies its input to its output
// (or writes nothing with FAKE_OBJCOPY_FAIL; fails with status 1 for the
// input named by FAKE_OBJCOPY_FAIL_FOR). $FAKE_EXIT_<kind> sets the exit
// status of a kind (ld, as, objdump, objcopy), $FAKE_SAY_<kind> a text that
// it prints on standard output, $FAKE_SIGNAL_<kind> a signal that it raises
// at its end, and $FAKE_SLEEP_<kind> seconds that it waits first; a tool that
// got to its end leaves "<seq>-<name>.done" in the log. With
// $FAKE_BARRIER_<kind> = n it first waits (up to 10 s) until n calls of its
// kind have started, and leaves "<seq>-<name>.met" when they had; then it
// says "<kind>: <last argument but one>" on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string slurp(std::istream& in) {
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string kind_of(const std::string& name) {
  for (const char* kind : {"objdump", "objcopy"})
    if (name.find(kind) != std::string::npos) return kind;
  if (name.find("ld") != std::string::npos) return "ld";
  return "as";
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  const char* log = std::getenv("FAKE_LOG");
  if (!log) {
    std::fprintf(stderr, "fake tool: FAKE_LOG is not set\n");
    return 99;
  }
  std::string stem;
  for (int seq = 0;; ++seq) {
    char number[16];
    std::snprintf(number, sizeof number, "%06d", seq);
    // The number is claimed by a marker file of its own, whatever the name.
    int fd = open((std::string(log) + "/" + number + ".seq").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      close(fd);
      stem = std::string(log) + "/" + number + "-" + name;
      break;
    }
  }
  std::string args;
  for (int i = 1; i < argc; ++i) args.append(argv[i]).push_back('\0');
  put(stem + ".args", args);
  for (int i = 1; i < argc; ++i) {
    // A response file's content is recorded like any file's.
    const char* file = argv[i][0] == '@' ? argv[i] + 1 : argv[i];
    struct stat st;
    if (stat(file, &st) == 0 && S_ISREG(st.st_mode)) {
      std::ifstream in(file, std::ios::binary);
      put(stem + ".file" + std::to_string(i), slurp(in));
    }
  }
  if (std::getenv("FAKE_READ_STDIN")) put(stem + ".stdin", slurp(std::cin));

  std::string kind = kind_of(name);
  if (const char* barrier = std::getenv(("FAKE_BARRIER_" + kind).c_str())) {
    int wanted = std::atoi(barrier);
    for (int i = 0; i < 1000; ++i) {
      int started = 0;
      for (int seq = 0;; ++seq) {
        char number[16];
        std::snprintf(number, sizeof number, "%06d", seq);
        if (access((std::string(log) + "/" + number + ".seq").c_str(), F_OK) != 0) break;
        ++started;
      }
      if (started >= wanted) {
        put(stem + ".met", "");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cerr << kind << ": " << (argc >= 3 ? argv[argc - 2] : "") << std::endl;
  }
  if (kind == "objdump") {
    if (const char* dump = std::getenv("FAKE_DUMP")) {
      std::ifstream in(dump, std::ios::binary);
      std::cout << slurp(in);
    }
  } else if (kind == "objcopy" && argc >= 3) {
    const char* fail_for = std::getenv("FAKE_OBJCOPY_FAIL_FOR");
    if (fail_for && std::string(argv[argc - 2]) == fail_for) return 1;
    if (!std::getenv("FAKE_OBJCOPY_FAIL")) {
      std::ifstream in(argv[argc - 2], std::ios::binary);
      put(argv[argc - 1], "stripped:" + slurp(in));
    }
  }
  if (const char* say = std::getenv(("FAKE_SAY_" + kind).c_str())) std::cout << say << std::flush;
  if (const char* seconds = std::getenv(("FAKE_SLEEP_" + kind).c_str())) std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(seconds)));
  put(stem + ".done", "");
  if (const char* sig = std::getenv(("FAKE_SIGNAL_" + kind).c_str())) std::raise(std::atoi(sig));
  const char* status = std::getenv(("FAKE_EXIT_" + kind).c_str());
  return status ? std::atoi(status) : 0;
}
