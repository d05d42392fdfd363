// The "notifier" command.
#include "cli/notifier.h"

#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <optional>
#include <vector>

#include "cli/commands.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/strings.h"

extern char** environ;

namespace wm::cli {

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

fs::LineCursor NotifierLoop::Start() const {
  (void)fs::MkdirAll(fs::Dir(cursor), 0755);
  fs::LineCursor pos = fs::ReadCursorFile(cursor);
  // A bare 0 is no position yet; "0" in a named file is that file's start (a fresh rotation).
  return pos.offset != 0 || !pos.file.empty() ? pos : fs::EndCursor(spool);
}

void NotifierLoop::Run(const Context& ctx, fs::LineCursor pos) const {
  do {
    auto batch = notify::ReadSpool(spool, pos);
    if (!batch) continue;  // unreadable now; the next tick tries again
    if (batch->cursor.offset != pos.offset || batch->cursor.file != pos.file) {
      for (const auto& e : batch->events) show(e);
      (void)fs::WriteCursorFile(cursor, batch->cursor, 0644);  // lost: events may repeat
    }
    pos = batch->cursor;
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
