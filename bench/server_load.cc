// Load on the management server over loopback: 2,000 simulated devices, each doing what a daemon
// does in one report period compressed into a burst (a configuration poll, an audit upload of 100
// events, a heartbeat), against wyvernmoat-server on SQLite, on PostgreSQL, and on two server
// processes sharing one PostgreSQL database. Reports requests per second and p50/p99 latency.
// Last, one of the two processes is killed in the middle of an audit burst: the clients retry on
// the other, as daemons do, and every event must be stored exactly once.
//
//   server_load [DEVICES] [CLIENT_THREADS]      (defaults 2000 and 16)

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "postgres.h"
#include "server/store.h"

// Handed to posix_spawn so that the server process inherits this program's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A port nobody listens on right now (bound and closed, never listened on).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero here, which asks the kernel to choose a free one at bind; getsockname then
  // reads the choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A plain handle without a destructor: the process runs on until StopServer is called or a signal
// ends it. A pid of -1 means there is nothing to stop.
struct Server {
  pid_t pid = -1;
  int port = 0;
};

// Returns only once the server answers its health check, so callers can send requests straight
// away. Each server needs its own dir, because the configuration, key and file paths all derive
// from it; db may be shared between servers.
Server StartServer(const std::string& dir, const std::string& db, int port) {
  std::filesystem::create_directories(dir);
  wm::Json cfg = wm::Json::object();
  cfg["listen"] = "127.0.0.1:" + std::to_string(port);
  cfg["database"] = db;
  cfg["dataDir"] = dir + "/files";
  cfg["signingKey"] = dir + "/key.pem";
  cfg["logRequests"] = false;
  // Both values equal the default number of client threads, but they do not follow the
  // CLIENT_THREADS argument.
  cfg["threads"] = 16;
  cfg["databasePool"] = 16;
  wm::Json limits = wm::Json::object();
  limits["deviceRequestsPerMinute"] = 0;
  limits["authRequestsPerMinute"] = 0;
  cfg["limits"] = limits;
  FILE* f = fopen((dir + "/server.json").c_str(), "w");
  fputs(wm::DumpJSON(cfg).c_str(), f);
  fclose(f);
  // Named strings rather than temporaries, because argv holds pointers into their buffers until
  // the spawn has returned.
  std::string bin = WM_SERVER_BINARY, conf = dir + "/server.json";
  char* argv[] = {bin.data(), const_cast<char*>("--config"), conf.data(), const_cast<char*>("serve"),
                  nullptr};
  Server s;
  s.port = port;
  posix_spawn(&s.pid, bin.c_str(), nullptr, nullptr, argv, environ);
  httplib::Client c("127.0.0.1", port);
  // Up to 200 tries with 50 ms between them, so about 10 seconds of waiting plus the time the
  // requests take.
  for (int i = 0; i < 200; ++i) {
    if (auto r = c.Get("/health"); r && r->status == 200) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fprintf(stderr, "server on port %d did not start\n", port);
  exit(1);
}

// The guard matters because kill with a pid of -1 would signal every process this user may signal.
// Waiting reaps the child and lets its shutdown finish before the caller goes on, and resetting
// the pid makes a second call harmless.
void StopServer(Server& s) {
  if (s.pid <= 0) return;
  kill(s.pid, SIGTERM);
  waitpid(s.pid, nullptr, 0);
  s.pid = -1;
}

// Runs the server binary's admin command on the configuration StartServer wrote, and returns its
// standard output. The command passes through a shell, so args may carry redirections, as Enrol
// does.
std::string Admin(const std::string& dir, const std::string& args) {
  std::string cmd = std::string(WM_SERVER_BINARY) + " --config " + dir + "/server.json admin " + args;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// One request of a device; Burst sends each as a POST with a JSON body.
struct Step {
  std::string path, body;
};

// ms holds the latency of successful attempts only, and requests is its size. retries counts every
// failed attempt, the final one included. A step that succeeds on its third try adds one request
// and two retries; one that fails all six adds six retries and one to failed.
struct Result {
  size_t requests = 0, retries = 0, failed = 0;
  double seconds = 0;
  std::vector<double> ms;
};

// Runs every device's steps on `threads` clients; a request that fails (no answer or 5xx) is sent
// again to the next server, as a daemon retries.
Result Burst(const std::vector<int>& ports, const std::vector<std::string>& tokens, int threads,
             const std::function<std::vector<Step>(size_t)>& steps,
             const std::function<void(size_t)>& progress = {}) {
  Result res;
  std::mutex mu;
  // next hands out device indices, and done counts finished steps over all threads, not finished
  // devices.
  std::atomic<size_t> next{0}, done{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it; everything else is captured by
    // reference and outlives the threads, which are joined below.
    pool.emplace_back([&, t] {
      // Each thread has its own client per server and keeps the connections open, so threads do
      // not wait for each other's connections.
      std::vector<std::unique_ptr<httplib::Client>> clients;
      for (int p : ports) {
        clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", p));
        clients.back()->set_keep_alive(true);
        clients.back()->set_tcp_nodelay(true);
        clients.back()->set_read_timeout(30, 0);
      }
      std::vector<double> mine;
      size_t retries = 0, failed = 0;
      // The atomic increment gives each device to exactly one thread, which runs that device's
      // steps in order.
      for (size_t d; (d = next++) < tokens.size();) {
        httplib::Headers h = {{"Authorization", "Bearer " + tokens[d]}};
        for (const auto& s : steps(d)) {
          bool ok = false;
          for (int attempt = 0; attempt < 6 && !ok; ++attempt) {
            // Adding the attempt number moves a retry to the next server. With two servers, device
            // 5 on thread 2 starts at index 7 % 2 = 1 and retries at 0. With one server, the
            // retries go to that same server.
            auto& c = clients[(d + static_cast<size_t>(attempt) + static_cast<size_t>(t)) % clients.size()];
            const auto t0 = Clock::now();
            auto r = c->Post(s.path, h, s.body, "application/json");
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            // Any status other than 200 leads to another attempt, client errors included.
            ok = r && r->status == 200;
            if (ok)
              mine.push_back(ms);
            else
              ++retries;
          }
          if (!ok) ++failed;
          // Called after every step, failed ones too, and from several threads at once, so the
          // callback must be thread-safe.
          if (progress) progress(++done);
        }
      }
      // Results are merged once per thread at its end, which keeps the lock out of the request
      // loop.
      std::lock_guard l(mu);
      res.ms.insert(res.ms.end(), mine.begin(), mine.end());
      res.retries += retries;
      res.failed += failed;
    });
  }
  for (auto& th : pool) th.join();
  res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  res.requests = res.ms.size();
  std::sort(res.ms.begin(), res.ms.end());
  return res;
}

// Expects v in ascending order, as Burst leaves it. With 6000 values, 0.5 reads index 3000 and
// 0.99 reads 5940; the min keeps p = 1 inside the vector.
double Pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Ten of the 100 events are reverts, the rest allows. The path names the device and the reason
// names round and index, so no two events of a run's rounds are alike, while a retry resends the
// identical body.
std::string Events(size_t device, int round) {
  wm::Json a = wm::Json::array();
  for (int i = 0; i < 100; ++i) {
    wm::Json e = wm::Json::object();
    e["ts"] = "2026-12-18T06:00:00Z";
    e["action"] = i % 10 == 0 ? "revert" : "allow";
    e["path"] = "/home/[REDACTED:user]/proj" + std::to_string(device) + "/CLAUDE.md";
    e["reason"] = "round " + std::to_string(round) + " event " + std::to_string(i);
    a.push_back(std::move(e));
  }
  wm::Json o = wm::Json::object();
  o["events"] = std::move(a);
  return wm::DumpJSON(o);
}

// Enrols n devices with one counted code; their identity tokens.
std::vector<std::string> Enrol(const std::string& dir, int port, size_t n) {
  // The profile has to exist before a code is created that refers to it.
  Admin(dir, "profiles set team --path /srv/proj >/dev/null");
  auto f = wm::ParseJSON(Admin(dir, "codes create --profile team --uses " + std::to_string(n) + " --json"));
  const std::string app = wm::GetString(*f, "appId"), code = wm::GetString(*f, "code");
  // Sized up front so that threads can write their own elements without a lock. An entry stays
  // empty if all five attempts fail, so indices still match devices.
  std::vector<std::string> tokens(n);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t)
    pool.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      for (size_t i; (i = next++) < n;) {
        for (int attempt = 0; attempt < 5 && tokens[i].empty(); ++attempt) {
          auto e = c.Post("/enroll",
                          R"({"appId":")" + app + R"(","code":")" + code +
                              R"(","platform":"linux","agentVersion":"v1.7.1"})",
                          "application/json");
          if (!e || e->status != 200) {
            fprintf(stderr, "enrol: %s\n",
                    e ? std::to_string(e->status).c_str() : httplib::to_string(e.error()).c_str());
            continue;
          }
          // Enrolment yields a custom token, which the sign-in exchanges for the identity token
          // that Burst sends. After a failed sign-in the next attempt starts again at enrolment.
          auto ct = wm::GetString(*wm::ParseJSON(e->body), "customToken");
          auto s = c.Post("/authSignIn", R"({"token":")" + ct + R"("})", "application/json");
          if (!s || s->status != 200) {
            fprintf(stderr, "sign-in: %s\n",
                    s ? std::to_string(s->status).c_str() : httplib::to_string(s.error()).c_str());
            continue;
          }
          tokens[i] = wm::GetString(*wm::ParseJSON(s->body), "idToken");
        }
      }
    });
  for (auto& th : pool) th.join();
  return tokens;
}

void Report(const char* name, const Result& r) {
  printf("%-34s %7zu req %6.2f s %8.0f req/s  p50 %6.2f ms  p99 %7.2f ms  retries %zu  failed %zu\n", name,
         r.requests, r.seconds, static_cast<double>(r.requests) / r.seconds, Pct(r.ms, 0.5), Pct(r.ms, 0.99),
         r.retries, r.failed);
  fflush(stdout);
}

// The order matters to main, which replaces the body at index 1, the audit upload, for its second
// round.
std::vector<Step> Period(size_t d) {
  return {{"/getConfig",
           R"({"agentVersion":"v1.7.1","arch":"amd64","engineSupported":true,"platform":"linux-amd64"})"},
          {"/reportAudit", Events(d, 1)},
          {"/reportAudit",
           R"({"agentVersion":"v1.7.1","events":null,"heartbeat":true,"platform":"linux-amd64"})"}};
}

}  // namespace

int main(int argc, char** argv) {
  // Without buffering, each line appears as soon as it is printed, even when the output goes to a
  // pipe.
  setvbuf(stdout, nullptr, _IONBF, 0);
  const size_t devices = argc > 1 ? std::stoul(argv[1]) : 2000;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 16;
  // A writable array, since mkdtemp fills in the name in place.
  char tmpl[] = "/tmp/wm-load-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  printf("%zu devices, %d client threads, %u processors\n", devices, threads,
         std::thread::hardware_concurrency());

  {  // SQLite
    Server s = StartServer(dir + "/sqlite", "sqlite:" + dir + "/sqlite/server.db", FreePort());
    auto tokens = Enrol(dir + "/sqlite", s.port, devices);
    Report("sqlite, 1 process", Burst({s.port}, tokens, threads, Period));
    StopServer(s);
  }
  auto pg = wm::test::PostgresServer::Start();
  if (!pg) {
    printf("PostgreSQL not available: its rows are left out\n");
    std::filesystem::remove_all(dir);
    return 0;
  }
  {  // PostgreSQL: one process, then two on the same database.
    const std::string db = pg->CreateDatabase();
    Server a = StartServer(dir + "/pg-a", db, FreePort());
    auto tokens = Enrol(dir + "/pg-a", a.port, devices);
    Report("postgresql, 1 process", Burst({a.port}, tokens, threads, Period));
    // Started only after the first row, so that row measures one process alone. It uses the same
    // database, and the tokens obtained through the first process serve for both.
    Server b = StartServer(dir + "/pg-b", db, FreePort());
    Report("postgresql, 2 processes", Burst({a.port, b.port}, tokens, threads, [](size_t d) {
             auto s = Period(d);
             // A new round number makes these events differ from those the previous burst stored.
             s[1].body = Events(d, 2);
             return s;
           }));

    // Kill one process a third of the way through an audit burst.
    std::atomic<bool> killed{false};
    // This burst has one step per device, so the progress count equals devices handled: with 2000
    // devices the kill comes at 666.
    const size_t kill_at = devices / 3;
    Result r = Burst(
        {a.port, b.port}, tokens, threads,
        [](size_t d) {
          return std::vector<Step>{{"/reportAudit", Events(d, 3)}};
        },
        [&](size_t n) {
          // Several threads can pass the threshold, but the exchange lets only the first send the
          // signal. SIGKILL leaves the process no chance to finish open requests.
          if (n >= kill_at && !killed.exchange(true)) kill(a.pid, SIGKILL);
        });
    waitpid(a.pid, nullptr, 0);
    a.pid = -1;
    Report("postgresql, 2 processes, 1 killed", r);
    // Every device's three uploads of 100 events, each stored once.
    auto opened = wm::server::OpenDatabase(db, 2);
    if (!opened) {
      fprintf(stderr, "database: %s\n", opened.error().message().c_str());
      return 1;
    }
    // The check reads the database directly through the store rather than asking the surviving
    // server.
    auto st = wm::server::Store::Open(std::move(*opened));
    if (!st) {
      fprintf(stderr, "database: %s\n", st.error().message().c_str());
      return 1;
    }
    size_t missing = 0, extra = 0;
    const auto devices_stored = (*st)->ListDevices().value();
    for (const auto& d : devices_stored) {
      auto events = (*st)->ListAudit(d.id, 1000);
      if (!events) {
        fprintf(stderr, "audit: %s\n", events.error().message().c_str());
        return 1;
      }
      // Three rounds of 100 make 300 per device. Counting per device keeps one device's surplus
      // from hiding another's loss: 290 and 310 give 10 missing and 10 extra.
      const size_t n = events->size();
      if (n < 300) missing += 300 - n;
      if (n > 300) extra += n - 300;
    }
    printf("after the kill: %zu events missing, %zu stored twice, %zu requests unanswered\n", missing, extra,
           r.failed);
    StopServer(b);
  }
  // The database goes last, after both server processes have ended and the store opened above has
  // left its scope.
  pg.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
