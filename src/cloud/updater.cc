/*
 * Replaces the program's own executable with a signed newer version and takes the swap back when
 * that version never proves healthy. Handler::Apply verifies the offer, downloads the binary
 * beside the executable, records the target in the state file and renames the new file into place.
 * After the restart RunSupervisor counts each start of the target. Confirm ends the trial; too
 * many starts without it mark the version as failed and bring back the backup. The files in the
 * data directory are the only memory across the restart, so their order against the renames
 * matters.
 */
#include "cloud/updater.h"
#include "core/i18n.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "cloud/signedclaims.h"
#include "core/fd.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/signedtoken.h"
#include "core/strings.h"

namespace wm::updater {
namespace {

constexpr size_t kMaxBinary = 1u << 30;
// Download builds its temporary names from these two, and RemoveLeftovers recognises them by the
// same pair, so both must change together.
constexpr char kTmpPrefix[] = ".update-";
constexpr char kTmpSuffix[] = ".part";

std::string StatePath(const std::string& d) { return fs::Join(d, "update.state.json"); }
std::string FailedPath(const std::string& d) { return fs::Join(d, "update.failed"); }

// A missing file is success, so the clearing functions can run again after a kill or when nothing
// was ever written.
Status RemoveIfExists(const std::string& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno("remove", p, errno));
  return Ok();
}

// A rename is sure to survive a power loss only once the directory itself is synced; syncing the
// file does not cover its name.
Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return Fail(Error::FromErrno("sync", dir, errno));
  return Ok();
}

// "^\d+\.\d+\.\d+$" after white space and one leading "v" are removed.
bool ParseVersion(std::string_view v, int64_t out[3]) {
  v = TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  for (int i = 0; i < 3; ++i) {
    size_t n = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    if (n == 0) return false;
    auto [end, ec] = std::from_chars(v.data(), v.data() + n, out[i]);
    // A part too large for int64_t lands here and makes the version unreadable instead of wrapping
    // round to a small number.
    if (ec != std::errc()) return false;
    v.remove_prefix(n);
    if (i < 2) {
      if (!v.starts_with('.')) return false;
      v.remove_prefix(1);
    }
  }
  return v.empty();
}

std::string QueryEscape(const std::string& s) {
  std::string out;
  // The unsigned type keeps bytes above 127 from turning negative, which std::isalnum does not
  // allow. As an example, "1.2.0+b 1" becomes "1.2.0%2Bb+1".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A copy of src at dst (synced), for file systems without hard links.
Status CopyFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(Error::FromErrno("open", src, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(Error::FromErrno("stat", src, errno));
  // O_EXCL refuses an existing dst, so the caller unlinks the name first. The source's mode is
  // passed on, because the copy must be executable again after a rollback.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
  if (!out) return Fail(Error::FromErrno("open", dst, errno));
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(in.get(), buf, sizeof buf)) > 0) {
    // write may take fewer bytes than asked, so the loop goes on from off until the whole block is
    // out.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno("write", dst, errno));
      }
      off += w;
    }
  }
  if (n < 0) return Fail(Error::FromErrno("read", src, errno));
  if (::fsync(out.get()) != 0) return Fail(Error::FromErrno("sync", dst, errno));
  return Ok();
}

}  // namespace

Result<Claims> VerifyUpdate(std::string_view token, const std::string& key_pem, const std::string& app_id,
                            std::chrono::system_clock::time_point now) {
  signedclaims::Common common;
  auto j = signedclaims::Verify(token, key_pem, "update", &common);
  if (!j) return Fail(j.error());
  Claims c{common.AppID, "", "", "", common.IssuedAt, common.ExpiresAt, common.Nonce};
  JsonReader r;
  Status st = r.Read(*j, "version", &c.Version);
  if (st) st = r.Read(*j, "sha256", &c.SHA256);
  if (st) st = r.Read(*j, "platform", &c.Platform);
  if (!st) return Fail(Error::Wrap(Tr("update: parse the claims"), st.error()));
  // Device and expiry are checked before the empty fields, so an expired offer without a version
  // reports the expiry. The fields checked below are needed later: the version for comparison and
  // the failed mark, the hash for the download, the platform for the URL.
  if (auto b = signedclaims::CheckBinding(common, "update", app_id, now); !b) return Fail(b.error());
  if (c.Nonce.empty()) return Fail(Tr("update: the nonce is missing"));
  if (c.Version.empty()) return Fail(Tr("update: the version is missing"));
  if (c.SHA256.empty()) return Fail(Tr("update: sha256 is missing"));
  if (c.Platform.empty()) return Fail(Tr("update: the platform is missing"));
  return c;
}

// Compares number by number, not as text: 1.10.0 is newer than 1.9.3 because 10 > 9 decides at the
// second part. Equal versions and versions that do not parse give false, so they never lead to an
// update.
bool IsNewer(std::string_view offered, std::string_view running) {
  int64_t a[3], b[3];
  if (!ParseVersion(offered, a) || !ParseVersion(running, b)) return false;
  for (int i = 0; i < 3; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return false;
}

Result<std::optional<State>> LoadState(const std::string& data_dir) {
  auto data = fs::ReadFile(StatePath(data_dir), 1 << 20);
  if (!data) {
    // No state file means no version is on trial, which is different from a state that exists but
    // cannot be read.
    if (data.error().IsNotFound()) return std::optional<State>();
    return Fail(data.error());
  }
  auto j = ParseJSONNoEcho(*data);
  State s;
  JsonReader r;
  // A parse failure enters the same chain as the field reads, so every decoding error gets the one
  // wrapping text below.
  Status st = j ? r.Check(*j, "state", JsonWant::kObject) : Status(Fail(j.error()));
  if (st) st = r.Read(*j, "target", &s.Target);
  if (st) st = r.Read(*j, "attempts", &s.Attempts);
  if (!st) return Fail(Error::Wrap(Tr("updater: parse update.state.json"), st.error()));
  return std::optional<State>(s);
}

Status SaveState(const std::string& data_dir, const State& s) {
  Json o = Json::object();
  o["target"] = s.Target;
  o["attempts"] = s.Attempts;
  return fs::AtomicWrite(StatePath(data_dir), DumpJSON(o), 0600);
}

Status ClearState(const std::string& data_dir) { return RemoveIfExists(StatePath(data_dir)); }

std::string LoadFailed(const std::string& data_dir) {
  auto data = fs::ReadFile(FailedPath(data_dir), 4096);
  // Any read failure gives the empty string, which equals no verified version because VerifyUpdate
  // refuses an empty one.
  return data ? std::string(TrimSpace(*data)) : std::string();
}

Status SaveFailed(const std::string& data_dir, const std::string& version) {
  return fs::AtomicWrite(FailedPath(data_dir), version, 0600);
}

Status ClearFailed(const std::string& data_dir) { return RemoveIfExists(FailedPath(data_dir)); }

std::string BackupPath(const std::string& executable) { return executable + ".prev"; }

// Streams the binary into a temporary file, hashing it on the way, and returns that file's path
// only when the hash matches. On failure the temporary file is removed; on success the caller owns
// it and must rename or unlink it.
Result<std::string> Download(const Context& ctx, const std::string& url, std::string_view expected_sha,
                             const std::string& executable, const http::Client& client,
                             backend::TokenSource* tokens) {
  std::string want(TrimSpace(expected_sha));
  // The claim may spell the hash in upper case; it is lowered once here so that the comparison
  // below is a plain string match.
  for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (want.empty()) return Fail(Tr("updater: empty expected SHA (no unpinned download)"));
  http::Request req;
  req.url = url;
  if (tokens) {
    auto tok = tokens->IDToken(ctx);
    if (!tok) return Fail(Error::Wrap(Tr("updater: id token for the program download"), tok.error()));
    req.headers.emplace_back("Authorization", "Bearer " + *tok);
  }
  // The file lies in the executable's own directory because rename works only within one file
  // system.
  const std::string tmp =
      fs::Join(fs::Dir(executable), std::string(kTmpPrefix) + RandomHex(8) + std::string(kTmpSuffix));
  // Mode 0600 keeps the file from being executable until its hash has been checked.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(Error::Wrap(Tr("updater: stream the program"), Error::FromErrno("open", tmp, errno)));
  // The error is built before the call, so closing and unlinking here cannot change the errno it
  // was made from.
  auto fail = [&](Error e) -> Result<std::string> {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  Sha256 hash;
  std::optional<Error> write_err;
  req.max_body = kMaxBinary;
  req.body_sink = [&](std::string_view chunk) {
    // Each chunk is hashed once, before the write loop, so partial writes and retries do not count
    // bytes twice.
    hash.Update(chunk);
    for (size_t off = 0; off < chunk.size();) {
      ssize_t w = ::write(fd.get(), chunk.data() + off, chunk.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        write_err = Error::FromErrno("write", tmp, errno);
        return false;
      }
      off += static_cast<size_t>(w);
    }
    return true;
  };
  auto resp = client.Do(ctx, req);
  if (!resp) {
    // A sink that returned false makes the request fail too; the stored write error names the real
    // cause, such as a full disk, and so goes first.
    if (write_err) return fail(Error::Wrap(Tr("updater: stream the program"), *write_err));
    if (resp.error().Is(http::Fault::kBody))
      return fail(Error::Wrap(Tr("updater: stream the program"), resp.error()));
    return fail(Error::Wrap(Tr("updater: download the program"), resp.error()));
  }
  // Judged before the hash, so an error reply is reported with its HTTP status and not as a
  // mismatch.
  if (resp->status != 200) return fail(Error(fmt::format("updater: binary-download http {}", resp->status)));
  if (resp->too_large) return fail(Error(Tr("updater: stream the program: too large"), Errc::kTooLarge));
  if (::fsync(fd.get()) != 0) return fail(Error::FromErrno("sync", tmp, errno));
  const std::string got = hash.HexDigest();
  if (got != want)
    return fail(Error(Trf("updater: sha256 mismatch (expected {}, got {})", want, got)));
  if (::fchmod(fd.get(), 0755) != 0)
    return fail(Error::Wrap("updater: chmod", Error::FromErrno("chmod", tmp, errno)));
  // Closed by hand because some file systems report a write error only at close. release gives up
  // the descriptor first, so Fd does not close it a second time.
  if (::close(fd.release()) != 0) {
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("close", tmp, errno));
  }
  return tmp;
}

// Puts new_file in the executable's place and keeps the old program as the backup. If it fails,
// the executable is still the old program and new_file is left for the caller to remove.
Status Swap(const std::string& executable, const std::string& new_file) {
  struct stat st {};
  // Checked before anything is touched, so a missing new file does not cost an earlier backup.
  if (::stat(new_file.c_str(), &st) != 0)
    return Fail(
        Error::Wrap(Tr("updater: the new program is not there"), Error::FromErrno("stat", new_file, errno)));
  // The backup is made beside its final name and renamed into place, so an earlier backup is
  // replaced in one step and the executable's own name is never vacant.
  const std::string backup = BackupPath(executable), backup_tmp = backup + ".tmp";
  ::unlink(backup_tmp.c_str());
  // A hard link gives the running program a second name without copying it; the later rename
  // replaces only the first name, and the old contents live on under the backup's.
  if (::link(executable.c_str(), backup_tmp.c_str()) != 0) {
    if (auto c = CopyFile(executable, backup_tmp); !c) {
      ::unlink(backup_tmp.c_str());
      return Fail(Error::Wrap(Tr("updater: back up the running program"), c.error()));
    }
  }
  if (::rename(backup_tmp.c_str(), backup.c_str()) != 0) {
    // Saved because the unlink below may overwrite errno.
    const int err = errno;
    ::unlink(backup_tmp.c_str());
    return Fail(
        Error::Wrap(Tr("updater: back up the running program"), Error::FromErrno("rename", backup, err)));
  }
  // The directory is synced before the executable is replaced, so that the backup's name is on
  // disk by then, and once more after the replacement.
  const std::string dir = fs::Dir(executable);
  (void)SyncDir(dir);
  if (::rename(new_file.c_str(), executable.c_str()) != 0)
    return Fail(
        Error::Wrap("updater: neues binary einsetzen", Error::FromErrno("rename", executable, errno)));
  (void)SyncDir(dir);
  return Ok();
}

Status Rollback(const std::string& executable) {
  const std::string backup = BackupPath(executable);
  if (::rename(backup.c_str(), executable.c_str()) != 0) {
    // The rename uses up the backup, so a second call finds none and has nothing left to do.
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno("rename", backup, errno));
  }
  (void)SyncDir(fs::Dir(executable));
  return Ok();
}

Status CleanupBackup(const std::string& executable) { return RemoveIfExists(BackupPath(executable)); }

// Clears what a kill during Download or Swap left behind. It must not run while a download is
// writing in this directory, since that file's name matches too.
void RemoveLeftovers(const std::string& executable) {
  const std::string dir = fs::Dir(executable);
  (void)RemoveIfExists(BackupPath(executable) + ".tmp");
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
  if (!d) return;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n.starts_with(kTmpPrefix) && n.ends_with(kTmpSuffix)) (void)::unlinkat(dirfd(d.get()), e->d_name, 0);
  }
}

// Called at program start with the running version. It returns true only after the rollback path,
// when the file on disk is no longer meant to be the running version; false means carry on.
bool RunSupervisor(const std::string& data_dir, const std::string& executable, const std::string& running) {
  RemoveLeftovers(executable);
  auto loaded = LoadState(data_dir);
  // An unreadable state is treated like a missing one: nothing is counted and nothing is rolled
  // back.
  if (!loaded || !*loaded) return false;
  State s = **loaded;
  // The state is written before the swap: a version other than its target runs because the swap
  // never happened or the rollback already did. Either way nothing is on trial.
  if (s.Target != running) {
    (void)ClearState(data_dir);
    return false;
  }
  // The start is counted and saved before it has proved anything, so a crash later in this start
  // is already included. Swap leaves the count at 0, so starts 1 to kMaxAttempts run and the next
  // one rolls back.
  s.Attempts++;
  (void)SaveState(data_dir, s);
  if (s.Attempts <= kMaxAttempts) {
    log::Printf("update: started after the swap (attempt {}/{}), waiting for the sign of health", s.Attempts,
                kMaxAttempts);
    return false;
  }
  log::Printf("update: {} failed attempts → rolling back to the previous program", kMaxAttempts);
  // The failed mark first: whatever runs after a kill below still refuses this version.
  if (auto st = SaveFailed(data_dir, s.Target); !st)
    log::Printf("update: writing the failed marker: {}", st.error().message());
  if (auto st = Rollback(executable); !st) log::Printf("update: rollback: {}", st.error().message());
  (void)ClearState(data_dir);
  return true;
}

// Ends the trial once the running version is healthy. Without a state it does nothing, so repeated
// calls are harmless. The state goes before the backup: a kill between the two leaves a spare
// file, not a counted trial with nothing to return to.
void Confirm(const std::string& data_dir, const std::string& executable) {
  auto loaded = LoadState(data_dir);
  if (!loaded || !*loaded) return;
  (void)ClearState(data_dir);
  (void)CleanupBackup(executable);
  (void)ClearFailed(data_dir);
  log::Printf("update: {} confirmed (healthy)", (*loaded)->Target);
}

Handler::Handler(std::string key_pem, std::string app_id, std::string data_dir, std::string running,
                 const Clock* clock, std::string executable, std::string base_url,
                 std::shared_ptr<backend::TokenSource> tokens, http::Options http_opts)
    : key_pem_(std::move(key_pem)),
      app_id_(std::move(app_id)),
      data_dir_(std::move(data_dir)),
      running_(std::move(running)),
      clock_(clock),
      executable_(std::move(executable)),
      base_url_(std::move(base_url)),
      tokens_(std::move(tokens)),
      http_(std::move(http_opts)) {}

// Returns true only when the executable was swapped and the process should restart. Every refusal
// or failure is false and leaves the running program in place.
bool Handler::Apply(const Context& ctx, std::string_view token) {
  // Held through the download and the swap, so two offers cannot write the state or move the
  // executable at the same time.
  MutexLock l(mu_);
  if (token.empty() || key_pem_.empty() || executable_.empty()) return false;
  auto c = VerifyUpdate(token, key_pem_, app_id_, clock_->Now());
  if (!c) {
    log::Printf("update: verification failed (nothing done): {}", c.error().message());
    return false;
  }
  if (!IsNewer(c->Version, running_)) {
    log::Printf("update: {} is not newer than {} — refused (downgrade protection)", c->Version, running_);
    return false;
  }
  // Without this check a version that was rolled back would be installed again, since it is still
  // newer than the one now running.
  if (LoadFailed(data_dir_) == c->Version) {
    log::Printf("update: {} is marked as failed — refused until a higher version", c->Version);
    return false;
  }
  auto seen = signedtoken::LoadSeen(fs::Join(data_dir_, "update.seen"));
  if (!seen) {
    log::Printf("update: loading the seen store (nothing done): {}", seen.error().message());
    return false;
  }
  if (!seen->Check(c->IssuedAt, c->Nonce)) return false;  // the same offer keeps arriving
  log::Printf("update verified: version={} sha256={} platform={} — applying it", c->Version, c->SHA256,
              c->Platform);
  const std::string url = base_url_ + "/downloadDaemon?version=" + QueryEscape(c->Version) +
                          "&platform=" + QueryEscape(c->Platform);
  // The nonce is not committed yet, so after a failed download the same offer can be tried again
  // when it next arrives.
  auto file = Download(ctx, url, c->SHA256, executable_, http_, tokens_.get());
  if (!file) {
    log::Printf("update: download or verification failed (fail-closed, no swap): {}",
                file.error().message());
    return false;
  }
  // The state goes first, so that a kill right after the swap still leaves the new version on
  // trial (counted and rolled back when it never confirms itself).
  if (auto st = SaveState(data_dir_, State{c->Version, 0}); !st) {
    log::Printf("update: writing the state: {}", st.error().message());
    ::unlink(file->c_str());
    return false;
  }
  if (auto st = Swap(executable_, *file); !st) {
    log::Printf("update: the swap failed: {}", st.error().message());
    ::unlink(file->c_str());
    (void)ClearState(data_dir_);
    return false;
  }
  // A failed commit is only logged because the swap is done. After the restart the same offer is
  // not newer than the running version, so IsNewer refuses it even without the stored nonce.
  if (auto st = seen->Commit(c->IssuedAt, c->Nonce); !st)
    log::Printf("update: seen-store commit: {}", st.error().message());
  log::Printf("update: swapped to {} — restarting (plist-reload={})", c->Version, false);
  return true;
}

}  // namespace wm::updater
