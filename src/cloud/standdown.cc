/*
 * Carries out the owner's signed pause, resume and uninstall orders. A token comes in directly or
 * from a file, and Handler::Apply verifies it, checks it against the replay store and then either
 * switches the gate and saves the state or calls the uninstall callback. SelfUninstall does the
 * removal on disk and takes its command runner as a parameter, for which ExecRunner fits.
 */
#include "cloud/standdown.h"
#include "core/i18n.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "cloud/signedclaims.h"
#include "core/fs.h"
#include "core/quote.h"
#include "core/log.h"
#include "core/signedtoken.h"
#include "core/strings.h"
#include "telemetry/timeline.h"

extern char** environ;

namespace wm::standdown {

Result<Claims> VerifyStanddown(std::string_view token, const std::string& key_pem, const std::string& app_id,
                               std::chrono::system_clock::time_point now) {
  signedclaims::Common common;
  auto j = signedclaims::Verify(token, key_pem, "standdown", &common);
  if (!j) return Fail(j.error());
  Claims c{common.AppID, "", common.IssuedAt, common.ExpiresAt, common.Nonce};
  if (auto st = JsonReader().Read(*j, "action", &c.Action); !st)
    return Fail(Error::Wrap(Tr("standdown: parse the claims"), st.error()));
  // The action is judged before appId and expiry, so an expired token with an unknown action
  // reports the action.
  if (c.Action != "pause" && c.Action != "resume" && c.Action != "uninstall")
    return Fail(Trf("standdown: unknown action {}", Quote(c.Action)));
  if (auto st = signedclaims::CheckBinding(common, "standdown", app_id, now); !st) return Fail(st.error());
  if (c.Nonce.empty()) return Fail(Tr("standdown: the nonce is missing"));
  return c;
}

Status ExecRunner(const std::vector<std::string>& argv) {
  // Without this check args[0] below would be the closing null pointer.
  if (argv.empty()) return Fail(Tr("exec: no program"));
  std::vector<char*> args;
  // posix_spawnp wants char* but does not change the strings; the pointers stay valid because argv
  // outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads end of file at once, so a program that asks a question cannot hang the wait
  // below.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return Fail(Error::FromErrno("exec", argv[0], rc));
  int st = 0;
  // A signal may interrupt the wait; without the retry the child would be left unreaped and its
  // result lost.
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("wait", argv[0], errno));
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return Ok();
  if (WIFEXITED(st)) return Fail(fmt::format("{}: exit status {}", argv[0], WEXITSTATUS(st)));
  return Fail(fmt::format("{}: signal {}", argv[0], WTERMSIG(st)));
}

Status SelfUninstall(const std::string& data_dir, const std::string& executable, const CommandRunner& run,
                     const SystemPaths& sys) {
  // Removal is best effort: a file that is already gone or cannot be removed does not stop the
  // later steps.
  auto remove = [](const std::string& p) { (void)::unlink(p.c_str()); };
  (void)run({"systemctl", "disable", "--now", "wyvernmoat.service"});
  (void)run({"chattr", "-i", executable});
  (void)run({"chattr", "-i", sys.ConfigJSON()});
  // An immutable file cannot be unlinked, so the chattr calls come before the removals. The
  // configuration file is only unlocked and stays in place.
  remove(sys.Unit());
  remove(sys.Autostart());
  (void)run({"systemctl", "daemon-reload"});
  // Linux lets a running program's file be unlinked; its contents last until the process ends.
  remove(executable);
  std::error_code ec;
  // The error_code form does not throw, and a directory that is already missing counts as success.
  std::filesystem::remove_all(data_dir, ec);
  if (ec)
    return Fail(Error::Wrap(Tr("self-uninstall: remove the data directory"), Error::FromErrno(data_dir, ec.value())));
  return Ok();
}

Handler::Handler(std::string key_pem, std::string app_id, std::string data_dir, runner::Gate* gate,
                 const Clock* clock, timeline::Emitter* timeline, std::function<Status()> uninstall)
    : key_pem_(std::move(key_pem)),
      app_id_(std::move(app_id)),
      data_dir_(std::move(data_dir)),
      gate_(gate),
      clock_(clock),
      timeline_(timeline),
      uninstall_(std::move(uninstall)) {}

Status Handler::WriteState(std::string_view word) {
  // The file comes first, so the timeline never reports a pause state that was not saved. Any word
  // but "paused" is reported as "0".
  if (auto st = fs::AtomicWrite(fs::Join(data_dir_, "standdown.state"), word, 0600); !st) return st;
  if (timeline_)
    timeline_->Sync("pause", timeline::Fingerprint({"pause", word == "paused" ? "1" : "0"}), "applied", 0);
  return Ok();
}

Result<bool> Handler::Apply(std::string_view token) {
  if (token.empty() || key_pem_.empty()) return false;
  // The lock spans loading, checking and committing the replay store, so a second copy of a
  // command loads the store only after the first has finished with it.
  MutexLock l(mu_);
  auto c = VerifyStanddown(token, key_pem_, app_id_, clock_->Now());
  if (!c) return Fail(Error::Wrap(Tr("standdown: verification failed (nothing done)"), c.error()));
  auto seen = signedtoken::LoadSeen(fs::Join(data_dir_, "standdown.seen"));
  if (!seen) return Fail(Error::Wrap(Tr("standdown: load the seen store"), seen.error()));
  if (auto st = seen->Check(c->IssuedAt, c->Nonce); !st)
    return Fail(Error::Wrap(Tr("standdown: replay (nothing done)"), st.error()));
  if (c->Action == "pause" || c->Action == "resume") {
    const bool pause = c->Action == "pause";
    gate_->SetPaused(pause);
    if (auto st = WriteState(pause ? "paused" : "active"); !st) return Fail(st.error());
    if (pause)
      log::Printf("standdown: PAUSE — watching stopped (owner command, appId={}).", app_id_);
    else
      log::Print(Tr("standdown: RESUME \u2014 watching again (owner command)."));
    // Committed last, so a pause whose state could not be written is not spent and can be applied
    // again; repeating it sets the same gate and the same word.
    if (auto st = seen->Commit(c->IssuedAt, c->Nonce); !st) return Fail(st.error());
    return false;
  }
  log::Print(Tr("standdown: UNINSTALL \u2014 owner command, removing Wyvernmoat."));
  (void)seen->Commit(c->IssuedAt, c->Nonce);
  if (auto st = uninstall_(); !st) return Fail(Error::Wrap("standdown: uninstall", st.error()));
  return true;
}

bool Handler::ApplyFile(const std::string& path) {
  auto data = fs::ReadFile(path, 1 << 20);
  if (!data) return false;
  auto r = Apply(TrimSpace(*data));
  if (!r) {
    log::Printf("standdown(file): {}", r.error().message());
    return false;
  }
  return *r;
}

}  // namespace wm::standdown
