// The string hash map against std::unordered_map on a million section keys,
// and marking a million nodes laid out as one chain and as a wide tree.
// Run each benchmark in a process of its own (bench/run.sh) so that the
// peak_rss counter belongs to that benchmark alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "containers/hashmap.h"
#include "sectrim/graph.h"

namespace {

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// Keys shaped like section keys of a C++ link.
std::vector<std::string> section_keys(size_t count) {
  static const char* const parts[] = {"vector", "string", "Widget", "render", "update", "detail", "impl", "Node",
                                      "allocator", "traits", "Parser", "Token", "hash", "compare", "Layout", "Font"};
  std::mt19937 random(42);
  std::vector<std::string> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string key = "_ZN";
    int depth = 2 + random() % 4;
    for (int d = 0; d < depth; ++d) {
      const char* part = parts[random() % 16];
      key += std::to_string(std::char_traits<char>::length(part)) + part;
    }
    key += "E" + std::to_string(i) + "v";
    keys.push_back(std::move(key));
  }
  return keys;
}

const size_t kKeys = 1000000;

void BM_StringMapInsertThenFind(benchmark::State& state) {
  std::vector<std::string> keys = section_keys(kKeys);
  for (auto _ : state) {
    string_map<const std::string*> map;
    for (const std::string& key : keys) map.insert(key, &key);
    size_t found = 0;
    for (const std::string& key : keys) found += map.find(key) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kKeys * 2);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_StringMapInsertThenFind)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapInsertThenFind(benchmark::State& state) {
  std::vector<std::string> keys = section_keys(kKeys);
  for (auto _ : state) {
    std::unordered_map<std::string, const std::string*> map;
    for (const std::string& key : keys) map.emplace(key, &key);
    size_t found = 0;
    for (const std::string& key : keys) found += map.find(key) != map.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kKeys * 2);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_UnorderedMapInsertThenFind)->Unit(benchmark::kMillisecond);

// A graph of a million nodes: a chain (node i depends on i + 1) or a tree
// (node i depends on 4i + 1 .. 4i + 4).
void make_graph(section_graph& graph, bool chain) {
  for (size_t i = 0; i < kKeys; ++i) graph.add_node("n");
  for (node_id i = 0; i < kKeys; ++i) {
    if (chain) {
      if (i + 1 < kKeys) section_node_add_depend(graph, i, i + 1);
    } else {
      for (node_id c = 4 * i + 1; c <= 4 * i + 4 && c < kKeys; ++c) section_node_add_depend(graph, i, c);
    }
  }
}

void BM_Mark(benchmark::State& state) {
  section_graph graph;
  make_graph(graph, state.range(0) == 0);
  uint32_t bits = 1;
  for (auto _ : state) {
    // A new bit each round, so every round walks the whole graph.
    mark_section(graph, 0, bits);
    bits = bits == 0x40000000u ? 1 : bits << 1;
    if (bits == 1) {
      state.PauseTiming();
      for (node_id n = 0; n < kKeys; ++n) graph[n].color = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_Mark)->Arg(0)->Arg(1)->ArgNames({"tree"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
