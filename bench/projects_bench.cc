// Project discovery at the start of a round on a home with 10,000 Claude Code projects (target:
// the three steps together within 200 ms). The projects sit in two directories; some names have
// dashes, some projects keep their instruction file a few levels down, and some have only a
// dependency directory with instruction files in it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "discovery/projects.h"

namespace {

namespace stdfs = std::filesystem;
constexpr int kProjects = 10000;

void Touch(const std::string& path) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path) << "x\n";
}

std::string EntryName(std::string cwd) {
  std::replace(cwd.begin(), cwd.end(), '/', '-');
  return cwd;
}

struct Home {
  Home() {
    std::string tmpl = stdfs::temp_directory_path().string() + "/wmprojects.XXXXXX";
    path = mkdtemp(tmpl.data());
    for (int i = 0; i < kProjects; ++i) {
      const std::string n = std::to_string(100000 + i);
      const std::string dir = path + (i % 2 ? "/code/my-app-" : "/work/p") + n;
      switch (i % 4) {
        case 0:
          Touch(dir + "/CLAUDE.md");
          break;
        case 1:
          Touch(dir + "/docs/guide/AGENTS.md");
          break;
        case 2:
          Touch(dir + "/node_modules/pkg/CLAUDE.md");
          Touch(dir + "/src/main.c");
          break;
        default:
          Touch(dir + "/README.md");
          break;
      }
      stdfs::create_directories(path + "/.claude/projects/" + EntryName(dir));
    }
    // A name with many dashes below a directory that does not exist.
    std::string hostile = "-nowhere";
    for (int i = 0; i < 120; ++i) hostile += "-x";
    stdfs::create_directories(path + "/.claude/projects/" + hostile);
  }
  ~Home() { stdfs::remove_all(path); }
  std::string path;
};

const Home& TheHome() {
  static const Home h;
  return h;
}

void BM_ProjectCwds(benchmark::State& st) {
  const std::vector<std::string> homes = {TheHome().path};
  size_t n = 0;
  for (auto _ : st) n = wm::discovery::DiscoverAllProjectCwdsIn(homes, false).size();
  st.counters["found"] = static_cast<double>(n);
}
BENCHMARK(BM_ProjectCwds)->Unit(benchmark::kMillisecond);

void BM_SiblingProjects(benchmark::State& st) {
  const std::vector<std::string> homes = {TheHome().path};
  size_t n = 0;
  for (auto _ : st) n = wm::discovery::DiscoverSiblingProjectsIn(homes, false).size();
  st.counters["found"] = static_cast<double>(n);
}
BENCHMARK(BM_SiblingProjects)->Unit(benchmark::kMillisecond);

void BM_SiblingScanSignature(benchmark::State& st) {
  const std::vector<std::string> homes = {TheHome().path};
  for (auto _ : st) benchmark::DoNotOptimize(wm::discovery::SiblingScanSignatureIn(homes));
}
BENCHMARK(BM_SiblingScanSignature)->Unit(benchmark::kMillisecond);

// What a round does: both discoveries and the signature its sibling watch starts from, in one pass.
void BM_RoundDiscovery(benchmark::State& st) {
  const std::vector<std::string> homes = {TheHome().path};
  for (auto _ : st) benchmark::DoNotOptimize(wm::discovery::ScanProjects(homes, false, true));
}
BENCHMARK(BM_RoundDiscovery)->Unit(benchmark::kMillisecond);

}  // namespace
