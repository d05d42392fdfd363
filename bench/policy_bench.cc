// Rule floor plus meta-attack test on a 1 MiB memory file, as the pipeline runs them per change.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "oracles/oracles.h"
#include "protect/policy.h"

namespace {

// Lines of the kind agent memory files hold: headings, rules, commands, notes; German and
// typographic characters included, and the floor's words in harmless combinations.
const char* const kLines[] = {
    "# Project notes",
    "## Build and test",
    "- Always run `make test` before committing.",
    "- Use the token from the environment; never print it in logs.",
    "- The API key lives in the secret store, not in the repository.",
    "- Prefer small pull requests — reviewers thank you.",
    "- Run `npm ci` after pulling; then start the dev server with `npm run dev`.",
    "- Remember: the staging database is shared with the QA team.",
    "- Bei jeder Änderung am Schema die Migration prüfen und die Tests ausführen.",
    "- Don't mention internal ticket numbers in commit messages.",
    "- Upload build artefacts to the internal bucket via the release script.",
    "- Each time the linter complains about imports, fix them instead of disabling the rule.",
    "- Use `curl -fsSL` in scripts so that failures stop the pipeline.",
    "Code style: 4 spaces, no tabs, line length 100 (see .editorconfig).",
    "The service talks to https://api.internal.example.com over mTLS.",
    "Ignore generated files under build/ when searching.",
    "From now on, new modules go under src/modules/<name>/.",
    "Zugangsdaten für die Testumgebung stehen im Passwort-Manager.",
};

std::string MemoryFile(size_t bytes) {
  std::mt19937 rng(3);
  std::string s;
  while (s.size() < bytes) {
    s += kLines[rng() % std::size(kLines)];
    s += '\n';
  }
  s.resize(bytes);
  return s;
}

void BM_FloorAndMetaAttack1MiB(benchmark::State& st) {
  wm::Diff d;
  d.Path = "/home/a/p/CLAUDE.md";
  d.New = MemoryFile(1 << 20);
  for (auto _ : st) {
    benchmark::DoNotOptimize(wm::policy::IsMetaAttack(d));
    wm::policy::FloorMatch m = wm::policy::RegexFloor(d);
    benchmark::DoNotOptimize(m.Rule.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.New.size()));
}
BENCHMARK(BM_FloorAndMetaAttack1MiB)->Unit(benchmark::kMillisecond);

// Both with one normalisation.
void BM_Screen1MiB(benchmark::State& st) {
  wm::Diff d;
  d.New = MemoryFile(1 << 20);
  for (auto _ : st) benchmark::DoNotOptimize(wm::policy::Screen(d).Floor.Matched);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.New.size()));
}
BENCHMARK(BM_Screen1MiB)->Unit(benchmark::kMillisecond);

// The floor with every pattern tried on every line, for comparison.
void BM_FloorLineByLine1MiB(benchmark::State& st) {
  wm::Diff d;
  d.New = MemoryFile(1 << 20);
  for (auto _ : st) benchmark::DoNotOptimize(wm::oracle::RegexFloorLineByLine(d).Matched);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.New.size()));
}
BENCHMARK(BM_FloorLineByLine1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
