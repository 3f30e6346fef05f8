// Writes a large synthetic dump in the layout of "objdump -rh" for a C++-like
// link, and the list of its object files, for timing sectrim on big inputs.
//
//   gen_dump OBJECTS SECTIONS_PER_OBJECT RELOCATIONS_PER_SECTION DUMP LIST
//
// Per object: plain .text/.data/.bss of size 0, then per-item sections: most
// are functions of their own object, some are inline functions shared by
// many objects (same name in each), some are constants and variables.
// Relocations go to the object's own items, to other objects' functions, to
// the shared functions and to imports that no object defines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

uint64_t state = 0x9e3779b97f4a7c15ull;
uint64_t next_random() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

const char* const PARTS[] = {"vector", "string", "Widget", "render", "update", "detail", "impl", "Node",
                             "allocator", "traits", "Parser", "Token", "hash", "compare", "Layout", "Font",
                             "basic_ostream", "shared_ptr", "unique_lock", "Dictionary", "Iterator", "Visitor"};
constexpr size_t kParts = sizeof(PARTS) / sizeof(PARTS[0]);

// A mangled-looking name, unique through `id`.
std::string mangled(uint64_t id, const char* tag) {
  uint64_t r = id * 0x2545f4914f6cdd1dull;
  std::string name = "_ZN";
  int depth = 2 + r % 5;
  for (int d = 0; d < depth; ++d) {
    const char* part = PARTS[(r >> (8 + 5 * d)) % kParts];
    name += std::to_string(std::char_traits<char>::length(part)) + part;
  }
  std::string last = std::string(tag) + std::to_string(id);
  return name + std::to_string(last.size()) + last + "Ev";
}

struct item {
  std::string section;  // full section name
  std::string symbol;   // how relocations name it
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: gen_dump OBJECTS SECTIONS_PER_OBJECT RELOCATIONS_PER_SECTION DUMP LIST\n");
    return 2;
  }
  long objects = std::atol(argv[1]), per_object = std::atol(argv[2]), relocs = std::atol(argv[3]);
  std::FILE* dump = std::fopen(argv[4], "w");
  std::FILE* list = std::fopen(argv[5], "w");
  if (!dump || !list) {
    std::perror("gen_dump");
    return 1;
  }
  static char buffer[1 << 20];
  std::setvbuf(dump, buffer, _IOFBF, sizeof buffer);

  long shared_count = objects * per_object / 50 + 1;
  auto shared = [](long i) { return item{".text$" + mangled(i, "inl"), "_" + mangled(i, "inl")}; };
  // The public function `f` of object `o`.
  auto public_fn = [](long o, long f) {
    std::string name = mangled(o * 1000003 + f, "pub");
    return item{".text$" + name, "_" + name};
  };

  for (long o = 0; o < objects; ++o) {
    std::string path = "obj/m" + std::to_string(o) + ".o";
    std::fprintf(list, "%s\n", path.c_str());
    std::vector<item> items;
    if (o == 0) items.push_back({".text.startup.main", "_main"});
    for (long s = 0; (long)items.size() < per_object; ++s) {
      uint64_t kind = next_random() % 10;
      if (kind < 6)
        items.push_back(public_fn(o, s));
      else if (kind < 7)
        items.push_back(shared(next_random() % shared_count));
      else if (kind < 8)
        items.push_back({".text$" + mangled(o * 1000003 + s, "static"), ".text$" + mangled(o * 1000003 + s, "static")});
      else if (kind < 9)
        items.push_back({".rdata$" + mangled(o * 1000003 + s, "table"), "_" + mangled(o * 1000003 + s, "table")});
      else
        items.push_back({".data$" + mangled(o * 1000003 + s, "var"), "_" + mangled(o * 1000003 + s, "var")});
    }

    std::fprintf(dump, "\n%s:     file format pe-i386\n\nSections:\n", path.c_str());
    std::fprintf(dump, "Idx Name          Size      VMA       LMA       File off  Algn\n");
    const char* plain[] = {".text", ".data", ".bss"};
    int index = 0;
    for (const char* name : plain)
      std::fprintf(dump, "%3d %-13s 00000000  00000000  00000000  00000000  2**2\n                  ALLOC, LOAD, DATA\n",
                   index++, name);
    for (const item& it : items) {
      std::fprintf(dump, "%3d %-13s %08lx  00000000  00000000  %08x  2**4\n"
                   "                  CONTENTS, ALLOC, LOAD, RELOC, READONLY, CODE\n",
                   index, it.section.c_str(), (unsigned long)(16 + next_random() % 400), 300 + index * 64);
      ++index;
    }
    for (const item& it : items) {
      if (it.section.compare(0, 6, ".text$") != 0 && it.section != ".text.startup.main") continue;
      std::fprintf(dump, "RELOCATION RECORDS FOR [%s]:\nOFFSET   TYPE              VALUE\n", it.section.c_str());
      long count = relocs * 2 * (next_random() % 100) / 100 + 1;
      for (long r = 0; r < count; ++r) {
        uint64_t kind = next_random() % 10;
        std::string symbol;
        if (kind < 4)
          symbol = items[next_random() % items.size()].symbol;
        else if (kind < 7)
          symbol = public_fn(next_random() % objects, next_random() % per_object).symbol;
        else if (kind < 8)
          symbol = shared(next_random() % shared_count).symbol;
        else
          symbol = "__imp__" + std::string(PARTS[next_random() % kParts]) + "@" + std::to_string(4 * (next_random() % 4));
        std::fprintf(dump, "%08lx %-17s %s\n", (unsigned long)(r * 4 + 1), kind % 2 ? "DISP32" : "dir32", symbol.c_str());
      }
      std::fputs("\n\n", dump);
    }
  }
  std::fclose(dump);
  std::fclose(list);
  return 0;
}
