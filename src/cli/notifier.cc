// The "notifier" command.
#include "cli/notifier.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <charconv>

#include "cli/commands.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/strings.h"

extern char** environ;

namespace wm::cli {
namespace {

// The cursor file as a base-10 offset; missing or unreadable reads as 0.
int64_t ReadCursor(const std::string& path) {
  auto data = fs::ReadFile(path, 4096);
  if (!data) return 0;
  std::string_view t = TrimSpace(*data);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

int64_t SpoolSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

std::string UserCacheDir() {
  std::string xdg = env::Getenv("XDG_CACHE_HOME");
  if (!xdg.empty()) {
    if (xdg[0] == '/') return xdg;
  } else if (std::string home = env::Getenv("HOME"); !home.empty()) {
    return fs::Join(home, ".cache");
  }
  std::string tmp = env::Getenv("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

std::string ToastTitle(const notify::Event& e) {
  return e.Action == "quarantine_reversible" ? "Wyvernmoat: review needed" : "Wyvernmoat: change blocked";
}

std::string ToastBody(const notify::Event& e) {
  std::string body = fs::Base(e.Path) + " \u2014 " + e.Reason;
  if (!e.CaseID.empty()) body += "\nReview: wyvernmoat quarantine show " + e.CaseID;
  if (!e.Contact.empty()) body += "\nQuestions? Contact: " + e.Contact;
  return body;
}

void ShowDesktopNotification(const Context& ctx, const notify::Event& e) {
  std::string title = ToastTitle(e), body = ToastBody(e);
  std::string args[] = {"notify-send", "-a", "Wyvernmoat", "-u", "critical", title, body};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The command blocks SIGINT and SIGTERM in favour of a signalfd; the child gets them back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, deflt;
  sigemptyset(&none);
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGINT);
  sigaddset(&deflt, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawnp(&pid, "notify-send", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;  // no notify-send: nothing to show on
  // Wait without reaping, so the pid cannot be reused while the cancel callback may still fire.
  auto stop = ctx.OnCancel([pid] { ::kill(pid, SIGTERM); });
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  stop.reset();
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int64_t NotifierLoop::Start() const {
  (void)fs::MkdirAll(fs::Dir(cursor), 0755);
  int64_t pos = ReadCursor(cursor);
  return pos != 0 ? pos : SpoolSize(spool);
}

void NotifierLoop::Run(const Context& ctx, int64_t pos) const {
  do {
    auto batch = notify::ReadSpool(spool, pos);
    if (!batch) continue;  // unreadable now; the next tick tries again
    if (batch->offset != pos) {
      for (const auto& e : batch->events) show(e);
      (void)fs::AtomicWrite(cursor, std::to_string(batch->offset), 0644);  // lost: events may repeat
    }
    pos = batch->offset;
  } while (ctx.SleepFor(interval));
}

Status RunNotifier(const Invocation& inv) {
  NotifierLoop loop;
  loop.spool = fs::Join(fs::Join(inv.dirs.data, "notify"), "spool.jsonl");
  loop.cursor = fs::Join(fs::Join(UserCacheDir(), "wyvernmoat"), "notify.cursor");
  loop.show = [&inv](const notify::Event& e) { ShowDesktopNotification(inv.ctx, e); };
  loop.Run(inv.ctx, loop.Start());
  return Ok();
}

}  // namespace wm::cli
