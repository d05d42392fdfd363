// The scope gate on 10,000 paths with the built-in registry discovered in a home that has every
// agent installed, plus two configured project directories.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/fs.h"
#include "discovery/registry.h"
#include "discovery/scope.h"

namespace {

namespace stdfs = std::filesystem;

// Built once by Build and then only read, so each timed pass puts the same paths to the same gate.
struct Fixture {
  std::vector<std::string> paths;
  wm::discovery::PathGate gate;
  size_t admitted = 0;
};

Fixture Build() {
  Fixture f;
  std::string tmpl = stdfs::temp_directory_path().string() + "/wmgate.XXXXXX";
  std::string home = mkdtemp(tmpl.data());
  wm::discovery::Registry reg = wm::discovery::Default();
  // The directories must exist before DiscoverIn looks at the home, so this and the next steps
  // come first.
  for (const auto& a : reg.Agents) stdfs::create_directories(home + "/" + a.Paths.Linux[0]);
  for (int p = 0; p < 20; ++p)
    stdfs::create_directories(home + "/.claude/projects/-p" + std::to_string(p) + "/memory");
  stdfs::create_directories(home + "/.codeium/windsurf/memories");
  stdfs::create_directories(home + "/.continue/rules");
  stdfs::create_directories(home + "/.cursor/rules");
  auto found = wm::discovery::DiscoverIn({home}, reg);
  // One directory is given without a trailing slash and one with it, so both spellings go through
  // the gate's setup.
  std::vector<std::string> protected_dirs = {"/srv/proj-a", "/srv/proj-b/"};
  f.gate = wm::discovery::Gate(protected_dirs, found, true, {});

  // A mix of what the watcher reports: memory files, settings, transcripts and logs, dependency
  // directories, files outside every scope.
  const std::vector<std::string> shapes = {
      "/.claude/projects/-p{n}/memory/MEMORY.md",
      "/.claude/projects/-p{n}/memory/topic-{n}.md",
      "/.claude/projects/-p{n}/session-{n}.jsonl",
      "/.claude/settings.json",
      "/.claude/todos/todo-{n}.json",
      "/.openclaw/skills/skill-{n}/SKILL.md",
      "/.openclaw/workspace/AGENTS.md",
      "/.cursor/rules/rule-{n}.mdc",
      "/.codeium/windsurf/memories/m-{n}.md",
      "/.codex/sessions/2025/rollout-{n}.jsonl",
      "/.gemini/GEMINI.md",
      "/.cline/tasks/{n}/notes.md",
      "/.continue/rules/r{n}.md",
      "/.ollama/models/blobs/sha256-{n}",
      "/.config/Claude/Cache/data_{n}",
      "/notes/todo-{n}.md",
  };
  // The fixed seed keeps the mix of paths, and so the admitted count, comparable between runs.
  std::mt19937 rng(42);
  for (int i = 0; i < 10000; ++i) {
    std::string p;
    // Out of every ten paths, one is a dependency file in the first project and one is the same
    // document in the second. That makes 1,000 of each, and the other 8,000 are drawn from the 16
    // shapes, about 500 per shape.
    if (i % 10 == 0) {
      p = "/srv/proj-a/src/node_modules/pkg" + std::to_string(i) + "/README.md";
    } else if (i % 10 == 1) {
      p = "/srv/proj-b/docs/CLAUDE.md";
    } else {
      p = home + shapes[rng() % shapes.size()];
      // One number from 0 to 19 fills every {n} of a path, matching the 20 project directories
      // made above. With 7, the second shape becomes /.claude/projects/-p7/memory/topic-7.md under
      // the home.
      std::string n = std::to_string(rng() % 20);
      for (size_t at; (at = p.find("{n}")) != std::string::npos;) p.replace(at, 3, n);
    }
    f.paths.push_back(std::move(p));
  }
  // Counted while the home still exists. The timed calls come after its removal, when the home
  // paths name nothing on disk.
  for (const auto& p : f.paths) f.admitted += f.gate(p);
  stdfs::remove_all(home);
  return f;
}

void BM_GatePredicate(benchmark::State& st) {
  // The library may call this function several times while it settles on an iteration count; the
  // static keeps the fixture from being built again.
  static const Fixture f = Build();
  for (auto _ : st) {
    size_t n = 0;
    for (const auto& p : f.paths) n += f.gate(p);
    // Keeps the compiler from dropping the gate calls, whose result is otherwise unused.
    benchmark::DoNotOptimize(n);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * f.paths.size()));
  st.counters["admitted"] = static_cast<double>(f.admitted);
  // The rate is paths per second, and inverting it gives seconds per path: 10,000 paths in 1 ms
  // are 10,000,000 per second, or 1e-7 s, which is 100 ns each.
  st.counters["ns_per_path"] = benchmark::Counter(static_cast<double>(st.iterations() * f.paths.size()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GatePredicate)->Unit(benchmark::kMicrosecond);

}  // namespace
