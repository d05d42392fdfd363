/*
 * Keeps a table of how each protected file looked when it was last concluded on, takes an unjudged
 * change out of its file, and settles that change once its verdict comes. Concluded feeds the
 * table by inode, stamp and hash; TrustedStamp and TrustedBytes test a file against it. TakeOutNow
 * leaves an entry in taken_, which Enforce matches by path and content and resolves through
 * PutBack or the enforcer. enforce_mu_ keeps take-outs and verdicts apart, and table_mu_ is taken
 * inside it for lookups, not across file reads. The settings and state functions stand apart from
 * all this.
 */
#include "protect/hold.h"

#include <chrono>

#include "core/fs.h"
#include "core/i18n.h"
#include "core/json.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/sha256.h"
#include "core/timefmt.h"
#include "protect/diff.h"
#include "protect/settle.h"

namespace wm::hold {
namespace {

constexpr int64_t kMinBoundMs = 100;
constexpr int64_t kMaxBoundMs = 600000;

// Wall-clock time, because it is compared with a file's ctime; a steady clock has another origin.
int64_t RealNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The file a take-out renamed a new file to, when it still holds exactly the banner and change.
bool IsInfectionOf(std::string_view infection, std::string_view change) {
  // Tests both ends only: the banner's text between them varies with the case.
  return infection.starts_with(">>> WYVERNMOAT SECURITY QUARANTINE") && infection.ends_with(change);
}

}  // namespace

Result<Settings> LoadSettings(const std::string& config_dir) {
  Settings s;
  const std::string path = fs::Join(config_dir, kSettingsFile);
  auto data = fs::ReadFile(path, 1 << 16);
  if (!data) {
    // Only a missing file means defaults; one that exists but cannot be read is an error, so a
    // setting is not silently ignored.
    if (data.error().IsNotFound()) return s;
    return Fail(Error::Wrap(path, data.error()));
  }
  auto j = ParseJSON(*data);
  if (!j) return Fail(Error::Wrap(path, j.error()));
  if (!j->is_object()) return Fail(path + ": not a JSON object", Errc::kInvalid);
  JsonReader r;
  if (auto st = r.Read(*j, "enabled", &s.enabled); !st) return Fail(Error::Wrap(path, st.error()));
  int64_t ms = s.bound.count();
  if (auto st = r.Read(*j, "max_hold_ms", &ms); !st) return Fail(Error::Wrap(path, st.error()));
  // Both ends are allowed: 100 and 600000 pass, 99 and 600001 fail.
  if (ms < kMinBoundMs || ms > kMaxBoundMs)
    return Fail(fmt::format("{}: max_hold_ms {} outside {} to {}", path, ms, kMinBoundMs, kMaxBoundMs),
                Errc::kInvalid);
  s.bound = std::chrono::milliseconds(ms);
  return s;
}

Status WriteState(const std::string& data_dir, const State& s) {
  Json j = {{"on", s.on}, {"reason", s.reason}, {"detail", s.detail}};
  return fs::AtomicWrite(fs::Join(data_dir, kStateFile), DumpJSON(j) + "\n", 0600);
}

std::optional<State> ReadState(const std::string& data_dir) {
  auto data = fs::ReadFile(fs::Join(data_dir, kStateFile), 1 << 16);
  // An unreadable or damaged state file looks the same to the caller as one that was never
  // written.
  if (!data) return std::nullopt;
  auto j = ParseJSON(*data);
  if (!j || !j->is_object()) return std::nullopt;
  return State{GetBool(*j, "on"), GetString(*j, "reason"), GetString(*j, "detail")};
}

std::string StatusLine(const State& s) {
  if (s.on) return Tr("reader hold: on");
  std::string why;
  if (s.reason == "disabled") {
    why = Trf("switched off in {}", kSettingsFile);
  } else if (s.reason == "stopped") {
    why = Tr("the daemon is not running");
  } else if (s.reason == "kernel") {
    why = Tr("the kernel offers no fanotify permission events");
  } else if (s.reason == "permission") {
    why = Tr("the daemon lacks CAP_SYS_ADMIN");
  } else {
    // Also catches "unavailable" and reasons this function does not know.
    why = Tr("fanotify is not available here");
  }
  if (!s.detail.empty()) why += ": " + s.detail;
  return Trf("reader hold: off ({})", why);
}

// The returned copy keeps the Round object alive after the lock is released, even if another is
// installed, but not the enforcer its raw pointer names.
std::shared_ptr<const Round> ReaderHold::CurrentRound() const {
  MutexLock l(view_mu_);
  return round_;
}

void ReaderHold::Vouch(const std::string& path, const safeio::Stamp& st, std::string sha) {
  const Key key{st.dev, st.ino};
  // A second write soon after the first can leave the same ctime, so a young stamp proves nothing.
  // With a window of 20 ms, a file changed 5 ms ago is racy and one changed 30 ms ago is not.
  const bool racy = st.ctime_ns + opts_.racy_window.count() > RealNowNs();
  {
    MutexLock l(table_mu_);
    auto it = by_path_.find(path);
    if (it != by_path_.end()) {
      Trusted& t = it->second;
      // Bytes read before stand for the same file as long as it is the same.
      const bool same = t.key == key && t.stamp == st;
      // An empty sha means the caller did not read the bytes. The earlier hash is kept only for an
      // unchanged file; otherwise it stays empty and matches no content.
      if (same && sha.empty()) sha = t.sha;
      // A sweep finding every file as it was moves nothing.
      if (same && sha == t.sha && racy == t.racy) return;
      // A file replaced by rename has a new inode; without this the old inode would still lead to
      // path.
      if (!(t.key == key)) by_key_.erase(t.key);
    }
    auto& slot = by_path_[path];
    slot = Trusted{key, st, std::move(sha), racy, ++next_gen_};
    // Points to the map's own key, not to the argument, which may die after the call. Rehashing an
    // unordered_map does not move its elements.
    by_key_[key] = &by_path_.find(path)->first;
  }
  table_gen_.fetch_add(1);
  WakeForTable();
}

void ReaderHold::Forget(const std::string& path) {
  {
    MutexLock l(table_mu_);
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return;
    // Must come before the erase below, which destroys both this key and the string that by_key_
    // points to.
    by_key_.erase(it->second.key);
    by_path_.erase(it);
    forgotten_gen_ = ++next_gen_;
  }
  table_gen_.fetch_add(1);
  WakeForTable();
}

uint64_t ReaderHold::PathGen(const std::string& path) const {
  MutexLock l(table_mu_);
  auto it = by_path_.find(path);
  // Entries and removals draw on one counter, so a removal shows too: an entry of generation 4
  // that is forgotten next gives 5, and 6 when vouched for again.
  return it == by_path_.end() ? forgotten_gen_ : it->second.gen;
}

bool ReaderHold::TrustedStamp(const Key& k, const safeio::Stamp& st) const {
  MutexLock l(table_mu_);
  auto it = by_key_.find(k);
  if (it == by_key_.end()) return false;
  auto t = by_path_.find(*it->second);
  // A racy entry fails even when its stamp matches, so the bytes have to be looked at.
  return t != by_path_.end() && t->second.key == k && t->second.stamp == st && !t->second.racy;
}

bool ReaderHold::TrustedBytes(const Round& r, const std::string& path, std::string_view bytes) const {
  if (bytes.empty()) return true;  // nothing to read
  const std::string sha = Sha256Hex(bytes);
  {
    MutexLock l(table_mu_);
    auto it = by_path_.find(path);
    if (it != by_path_.end() && it->second.sha == sha) return true;
  }
  auto snap = opts_.vault->CleanContent(path);
  if (!snap) return false;
  // A snapshot settles the question alone; first sight counts only for a file without one. A vault
  // error above means not trusted.
  if (snap->found) return snap->value == bytes;
  return r.first_sight && r.first_sight();
}

void ReaderHold::Concluded(const std::string& path, const std::optional<safeio::Stamp>& read,
                           std::optional<std::string_view> content) {
  if (!On()) return;
  auto r = CurrentRound();
  if (r) ConcludeNow(*r, path, read, content);
}

void ReaderHold::ConcludeNow(const Round& r, const std::string& path, const std::optional<safeio::Stamp>& read,
                             std::optional<std::string_view> content) {
  if (read && !content) {
    // A sweep that found the file as it was last concluded on: nothing to look at.
    MutexLock l(table_mu_);
    auto it = by_path_.find(path);
    if (it != by_path_.end() && it->second.key == Key{read->dev, read->ino} && it->second.stamp == *read &&
        !it->second.racy)
      return;
  }
  auto f = r.pin(path);
  if (!f) return;
  auto now = safeio::StampOf(*f);
  if (!now) {
    // Drops the entry of a vanished file, whose inode number may be reused. Other errors leave the
    // table as it was.
    if (now.error().IsNotFound()) Forget(path);
    return;
  }
  // The stamp has not moved since the read, so what was judged is still what is there.
  if (read && *read == *now) {
    Vouch(path, *now, content ? Sha256Hex(*content) : "");
    return;
  }
  // The verdict rewrote the file, or someone wrote it meanwhile: only trusted bytes count.
  safeio::Stamp st;
  // Takes the stamp along with the bytes, since the earlier one may be out of date by now.
  auto cur = safeio::ReadFile(*f, safeio::kMaxFileSize, &st);
  if (!cur) {
    if (cur.error().IsNotFound()) Forget(path);
    return;
  }
  if (TrustedBytes(r, path, *cur)) Vouch(path, st, Sha256Hex(*cur));
}

std::optional<TakenOut> ReaderHold::Pending(const std::string& path) const {
  MutexLock l(enforce_mu_);
  auto it = taken_.find(path);
  if (it == taken_.end()) return std::nullopt;
  return it->second;
}

bool ReaderHold::TakeOutNow(const std::string& path) {
  auto r = CurrentRound();
  if (!r || !r->enforcer) return false;
  MutexLock l(enforce_mu_);
  auto f = r->pin(path);
  if (!f) return false;
  safeio::Stamp st;
  auto cur = safeio::ReadFile(*f, safeio::kMaxFileSize, &st);
  if (!cur) return false;
  // The verdict may have been carried out while this waited for enforce_mu_.
  if (TrustedBytes(*r, path, *cur)) return false;  // judged meanwhile
  auto snap = opts_.vault->CleanContent(path);
  // Without an answer from the vault, a new file cannot be told from a changed one, so nothing is
  // touched.
  if (!snap) return false;
  Decision dec;
  dec.Action = Action::kQuarantineReversible;
  dec.ThreatLevel = "medium";
  dec.Category = "hold-timeout";
  dec.Reason = fmt::format(
      "reader hold ran out after {}: the change was taken out before it was judged and is kept as a case "
      "until its verdict (reversible quarantine)",
      FormatDuration(opts_.bound));
  Diff d = diff::Build(path, snap->found ? snap->value : "", *cur);
  auto t = r->enforcer->TakeOut(d, dec, std::nullopt);
  if (!t) {
    log::Print(Trf("reader hold: the change to {} could not be taken out: {}", path, t.error().message()));
    return false;
  }
  // The change is still in the file, so no entry is made and its verdict takes the normal way.
  if (!t->removed) return false;
  taken_[path] = TakenOut{*cur, snap->found, t->case_id, t->left_sha};
  log::Print(Trf("reader hold: {} waited {} for a verdict; its change was taken out as case {} until it is judged",
                 path, FormatDuration(opts_.bound), t->case_id.empty() ? "-" : t->case_id));
  // Looks at the disk afresh, so that the table describes what the take-out left, before the
  // verdict is asked for.
  ConcludeNow(*r, path, std::nullopt, std::nullopt);
  if (r->judge_soon) r->judge_soon(path);
  return true;
}

Status ReaderHold::Enforce(const Diff& d, const Decision& dec, const std::optional<Evaluation>& eval,
                           const std::function<Status()>& normal, bool* took_over) {
  if (took_over) *took_over = false;
  if (!On()) return normal();
  MutexLock l(enforce_mu_);
  auto it = taken_.find(d.Path);
  auto r = CurrentRound();
  // The verdict must be on exactly the content taken out. If "B" was taken out and the verdict is
  // on "C", normal runs and "B" stays pending. normal runs under enforce_mu_, so it must not call
  // Pending or Enforce, which lock it too.
  if (it == taken_.end() || it->second.change != d.New || !r || !r->enforcer) return normal();
  // Copied, because the erase destroys the entry.
  const TakenOut t = it->second;
  taken_.erase(it);
  if (took_over) *took_over = true;
  if (dec.Action == Action::kAllow) return PutBack(*r, d, t, normal);
  // A change without a snapshot was a new file, hence renamed rather than restored.
  return r->enforcer->JudgeTakenOut(t.case_id, !t.had_snapshot, d, dec, eval);
}

Status ReaderHold::PutBack(const Round& r, const Diff& d, const TakenOut& t, const std::function<Status()>& normal) {
  // The allowed change becomes the snapshot first: whoever looks at the file then trusts it.
  if (auto s = normal(); !s) return s;
  std::optional<decisions::Record> open_case;
  // Without a store or a case id there is no case to check or close, and the change is still put
  // back.
  if (opts_.store && !t.case_id.empty()) {
    auto found = opts_.store->Latest([&](const decisions::Record& rec) { return rec.ID == t.case_id; });
    if (!found) return Fail(found.error());
    auto it = found->find(t.case_id);
    // Settled by a person meanwhile: their decision stands.
    if (it == found->end() || it->second.Status != "pending") return Ok();
    open_case = it->second;
  }
  auto f = r.pin(d.Path);
  if (!f) return Fail(f.error());
  auto cur = settle::Current(*f);
  if (!cur) return Fail(cur.error());
  // Writing now would overwrite an edit made since the take-out.
  if (Sha256Hex(*cur) != t.left_sha) {
    log::Print(Trf("reader hold: {} changed after its change was taken out; the allowed change stays in case {}",
                   d.Path, t.case_id.empty() ? "-" : t.case_id));
    return Ok();
  }
  if (auto s = safeio::WriteFile(*f, d.New, 0600); !s) return s;
  // The infection copy goes only after the original is written, so the content exists somewhere
  // throughout. A copy that no longer matches is kept, and a failed removal does not fail the
  // verdict.
  if (!t.had_snapshot) {
    const safeio::Pinned infection = settle::Infection(*f);
    auto body = safeio::ReadFile(infection, safeio::kMaxFileSize);
    if (body && IsInfectionOf(*body, d.New)) (void)safeio::Remove(infection);
  }
  if (open_case) {
    // The file is already back, so a leftover copy is only logged, while a case that cannot be
    // marked applied is returned as an error.
    if (auto s = settle::ClearBlobs(*opts_.vault, *open_case); !s)
      log::Print(Trf("reader hold: the copy of case {} was not removed: {}", t.case_id, s.error().message()));
    if (auto s = opts_.store->Update(t.case_id, [](decisions::Record& rec) { rec.Status = "applied"; }); !s)
      return s;
  }
  return opts_.vault->Audit("decision_applied", d.Path,
                            "the verdict allowed the change that the reader hold had taken out: put back");
}

}  // namespace wm::hold
