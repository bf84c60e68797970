// Parsing and ordering of package versions, the hot path of the content
// search's package filter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "versioning/package_version.h"
#include "versioning/specifier.h"

namespace {

using halyard::versioning::NewPackageVersion;
using halyard::versioning::NewSpecifierSet;

constexpr int kVersions = 100'000;

// A deterministic mix of the forms found in package indexes.
std::vector<std::string> versionTexts() {
  static const char* const kSuffixes[] = {"", "", "", "a1", "b2", "rc1", ".post1", ".dev3", "+local.7", ".post2.dev1"};
  std::vector<std::string> out;
  out.reserve(kVersions);
  uint32_t x = 12345;
  for (int i = 0; i < kVersions; ++i) {
    x = x * 1103515245u + 12345u;
    out.push_back(std::to_string(x % 5) + "." + std::to_string((x >> 8) % 30) + "." + std::to_string((x >> 16) % 20) +
                  kSuffixes[(x >> 24) % 10]);
  }
  return out;
}

// Each iteration parses all 100,000 texts and compares each with the one before.
void BM_ParseAndCompare100k(benchmark::State& state) {
  const auto texts = versionTexts();
  for (auto _ : state) {
    int64_t below = 0;
    auto prev = NewPackageVersion(texts[0]);
    for (const std::string& t : texts) {
      auto v = NewPackageVersion(t);
      if (!v || !prev) state.SkipWithError("unparsable version");
      below += v->Compare(*prev) < 0;
      prev = std::move(v);
    }
    benchmark::DoNotOptimize(below);
  }
  state.SetItemsProcessed(state.iterations() * kVersions);
}
BENCHMARK(BM_ParseAndCompare100k)->Unit(benchmark::kMillisecond);

// Matching 100,000 candidate texts against a two-specifier set.
void BM_SpecifierSetMatch100k(benchmark::State& state) {
  const auto texts = versionTexts();
  const auto set = NewSpecifierSet(">=1.5, <4", false);
  for (auto _ : state) {
    int64_t matched = 0;
    for (const std::string& t : texts) matched += set->Matches(t);
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * kVersions);
}
BENCHMARK(BM_SpecifierSetMatch100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
