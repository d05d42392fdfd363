// Diff of two 10 MiB texts and SHA-256 throughput.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/sha256.h"
#include "protect/diff.h"

namespace {

std::string Text(unsigned seed, size_t lines, size_t width) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(lines * (width + 1));
  for (size_t i = 0; i < lines; ++i) {
    for (size_t k = 0; k < width; ++k) s += static_cast<char>('a' + rng() % 26);
    s += '\n';
  }
  return s;
}

void BM_DiffBuild10MiB(benchmark::State& st) {
  // 60k lines of ~174 bytes; the new text shares half its lines with the old one.
  std::string a = Text(1, 60000, 174);
  std::string b = a.substr(0, a.size() / 2) + Text(2, 30000, 174);
  for (auto _ : st) {
    auto d = wm::diff::Build("/p", a, b);
    benchmark::DoNotOptimize(d.Unified.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * (a.size() + b.size())));
}
BENCHMARK(BM_DiffBuild10MiB)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& st) {
  std::string data(static_cast<size_t>(st.range(0)), 'x');
  for (auto _ : st) benchmark::DoNotOptimize(wm::Sha256Raw(data));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
}
BENCHMARK(BM_Sha256)->Arg(4096)->Arg(1 << 20)->Arg(10 << 20);

}  // namespace
