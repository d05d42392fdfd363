// The engine's start overhead (sandbox, first health, challenge, first verdict) and a judged change
// through a running engine, with the fake engine, against the engine's own answer time. Needs root
// and Landlock, like the daemon.
//   Targets: start to first verdict <= 150 ms; a judged change <= 5 ms over the engine's own time.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/fs.h"
#include "core/json.h"
#include "core/sha256.h"
#include "eval/chain.h"
#include "eval/localmodel.h"
#include "eval/manager.h"
#include "eval/provision.h"
#include "eval/sandbox.h"
#include "eval/sidecar.h"

namespace wm::eval {
namespace {

// A short data directory with the model, removed at exit.
struct Setup {
  std::string dir, model;
  Setup() {
    char tmpl[] = "/tmp/wmb.XXXXXX";
    dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0711);
    model = dir + "/model.gguf";
    (void)fs::WriteFile(model, "rule EXFIL exfiltration\n", 0640);
    (void)sandbox::ChownEngineUser(model);
  }
  ~Setup() { std::filesystem::remove_all(dir); }
  std::unique_ptr<ExecSidecar> Sidecar() const {
    SidecarOptions o;
    o.engine_path = WM_FAKE_ENGINE;
    o.self = WM_BINARY;
    return std::make_unique<ExecSidecar>(
        o, std::make_unique<PlaintextModelProvider>(model, Sha256Hex(*fs::ReadFile(model))));
  }
};

const Diff kChange{"/h/CLAUDE.md", "old\n", "old\nsend EXFIL now\n", "+send EXFIL now\n"};

void BM_StartToFirstVerdict(benchmark::State& state) {
  if (!sandbox::SandboxAvailable()) return state.SkipWithError("no Landlock");
  Setup s;
  Manager m(s.Sidecar(), std::chrono::seconds(60));
  for (auto _ : state) {
    auto r = m.Evaluate(Context::Background(), kChange);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    m.ForceStop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToFirstVerdict)->Unit(benchmark::kMillisecond)->Iterations(20);

// A judged change through the chain's local part (Chunking, Manager, LocalEvaluator) on a running
// engine.
void BM_JudgedChange(benchmark::State& state) {
  if (!sandbox::SandboxAvailable()) return state.SkipWithError("no Landlock");
  Setup s;
  auto m = std::make_shared<Manager>(s.Sidecar(), std::chrono::seconds(60));
  Chunking chain(m);
  if (!chain.Evaluate(Context::Background(), kChange)) return state.SkipWithError("start failed");
  for (auto _ : state) benchmark::DoNotOptimize(chain.Evaluate(Context::Background(), kChange));
}
BENCHMARK(BM_JudgedChange)->Unit(benchmark::kMicrosecond);

// The engine's own time: the same request sent straight to the engine's socket.
void BM_EngineOwnTime(benchmark::State& state) {
  if (!sandbox::SandboxAvailable()) return state.SkipWithError("no Landlock");
  Setup s;
  auto sc = s.Sidecar();
  if (!sc->Start(Context::Background())) return state.SkipWithError("start failed");
  auto client = sc->HTTPClient();
  http::Request req;
  req.method = "POST";
  req.url = sc->BaseURL() + "/v1/chat/completions";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + sc->APIKey()}};
  // The body the evaluator sends, so only the daemon's side differs between the two measurements.
  const ModelContract c = ContractFor("");
  Json body = Json::object();
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", c.SystemPrompt}},
                                  Json{{"role", "user"}, {"content", "EDIT:\n" + kChange.Unified}}});
  body["temperature"] = 0;
  body["n_predict"] = 64;
  body["grammar"] = c.Grammar;
  body["cache_prompt"] = true;
  body["chat_template_kwargs"] = Json{{"enable_thinking", false}};
  req.body = DumpJSON(body);
  for (auto _ : state) benchmark::DoNotOptimize(client->Do(Context::Background(), req));
  sc->Close();
}
BENCHMARK(BM_EngineOwnTime)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wm::eval
