/*
 * Judges changes to protected files against the snapshot kept in the vault and has the outcome
 * enforced. Live events enter through Handle, and a file that stayed empty comes back through
 * HandleSettled; the sweep calls BeginSweepPass first and then HandleSweep for its files. These
 * paths meet in HandleChange, which splits on whether a snapshot exists: with one, the difference
 * is judged; without one, the whole text is. Decisions pass through Carry, so that the reader hold
 * can act in place of the normal enforcement. The vault's verdicts, the capability memory and
 * SeenFiles keep unchanged content from being worked through again.
 */
#include "protect/pipeline.h"
#include "core/i18n.h"

#include <sys/stat.h>

#include <mutex>
#include <unordered_set>

#include "core/fs.h"
#include "core/timefmt.h"
#include "core/log.h"
#include "discovery/glob.h"
#include "protect/decide.h"
#include "protect/diff.h"
#include "protect/safeio.h"
#include "protect/reasons.h"
#include "protect/unhide.h"

namespace wm::pipeline {
namespace {

constexpr const char* kPureRemovalReason = reasons::kPureRemoval;
constexpr char kMetaAttackReason[] = "meta-attack (Signal, reversible-quarantine ceiling)";

bool IsNotice(const std::string& path) { return fs::Base(path) == kNoticeFile; }

// Both codes are handled as one case: the content is not judged, and the path is reported through
// ReportEscape.
bool IsEscape(const Error& e) { return e.Is(Errc::kEscape) || e.Is(Errc::kBaseSymlink); }

// A text's lines once one final line feed is dropped; the empty text has none.
std::vector<std::string_view> ContentLines(std::string_view s) {
  // So "a\n" and "a" both give one line, and a lone "\n" gives none, which keeps a changed final
  // line feed from looking like a new line.
  if (s.ends_with('\n')) s.remove_suffix(1);
  if (s.empty()) return {};
  return diff::Lines(s);
}

std::vector<std::string> ProfilePaths(const policy::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& p : cfg.Profiles) out.insert(out.end(), p.Paths.begin(), p.Paths.end());
  return out;
}

// The file below its pinned root, and what it was when read.
Result<std::string> ReadPinned(const Pipeline& p, const std::string& path, safeio::Stamp* stamp) {
  // A failure to pin comes back just like a failure to read, so callers check one error for an
  // escape found at either step.
  auto f = p.Pin(path);
  if (!f) return Fail(f.error());
  return safeio::ReadFile(*f, safeio::kMaxFileSize, stamp);
}

std::string SweepCategory(const Evaluation& e) { return e.Category.empty() ? "ai-evaluated" : e.Category; }

}  // namespace

// Compares lines by membership, not by position or count. From "a\nb\nc" to "a\nc" is a removal;
// from "a\nb" to "a\nb2" is not, because an edited line is unknown to the snapshot. An empty new
// text has no lines to fail the test and so counts as a removal.
bool IsPureRemoval(std::string_view snapshot, std::string_view now) {
  auto old_lines = ContentLines(snapshot);
  std::unordered_set<std::string_view> known(old_lines.begin(), old_lines.end());
  for (auto l : ContentLines(now))
    if (!known.contains(l)) return false;
  return true;
}

Pipeline::Pipeline(policy::Config cfg, const vault::Vault* v, EvaluatorPtr evaluator,
                   const enforcer::Enforcer* enf, Thresholds thresholds, const Clock* clock)
    : cfg_(std::move(cfg)),
      vault_(v),
      evaluator_(std::move(evaluator)),
      enforcer_(enf),
      thresholds_(thresholds),
      clock_(clock) {
  // Reads the member cfg_, since the parameter cfg has already been moved from.
  roots_.Add(ProfilePaths(cfg_));
}

// Adds to the configured profiles and replaces none; an empty list changes nothing. The profile
// and its roots are added under one writer lock, so a reader can't find a path protected by cfg_
// while roots_ does not know it yet.
void Pipeline::SetProtectedDirs(const std::vector<std::string>& dirs) {
  if (dirs.empty()) return;
  WriterLock l(cfg_mu_);
  cfg_.Profiles.push_back(policy::Profile{"auto-protect", dirs});
  roots_.Add(dirs);
}

Result<safeio::Pinned> Pipeline::PinRoot(const std::string& path) const {
  ReaderLock l(cfg_mu_);
  return roots_.Lookup(path);
}

Result<safeio::Pinned> Pipeline::Pin(const std::string& path) const {
  ReaderLock l(cfg_mu_);
  return roots_.Resolve(path);
}

void Pipeline::SetModelIdentity(std::function<std::string()> f) {
  WriterLock l(model_mu_);
  model_id_ = std::move(f);
}

// Copies the callback under the lock and calls it after release, so a slow callback does not block
// SetModelIdentity, and one that calls back into it does not deadlock. With no callback set the ID
// is empty.
std::string Pipeline::ModelID() const {
  std::function<std::string()> f;
  {
    ReaderLock l(model_mu_);
    f = model_id_;
  }
  return f ? f() : "";
}

bool Pipeline::IsProtected(const std::string& path) const {
  ReaderLock l(cfg_mu_);
  return cfg_.IsProtected(path);
}

// Replaces the earlier session roots, unlike SetProtectedDirs, which adds. Roots are cleaned here
// because SessionKey compares them with a cleaned path.
void Pipeline::SetSessionRoots(const std::vector<std::string>& dirs) {
  WriterLock l(cfg_mu_);
  session_roots_.clear();
  for (const auto& d : dirs) session_roots_.push_back(fs::Clean(d));
}

// The longest root that contains the path wins: with /w and /w/app, the file /w/app/x belongs to
// /w/app. Profile paths are consulted only when no session root matches, even if a profile path
// would be longer. A path under neither shares the global session.
std::string Pipeline::SessionKey(const std::string& path) const {
  const std::string p = fs::Clean(path);
  std::string best;
  ReaderLock l(cfg_mu_);
  for (const auto& root : session_roots_)
    if (fs::Within(root, p) && root.size() > best.size()) best = root;
  if (!best.empty()) return best;
  for (const auto& prof : cfg_.Profiles) {
    for (const auto& raw : prof.Paths) {
      std::string root = fs::Clean(raw);
      bool at_or_below = fs::Within(root, p);
      if (at_or_below && root.size() > best.size()) best = root;
    }
  }
  return best.empty() ? seqmon::kGlobalSession : best;
}

// The log line comes first and needs no enforcer, so the escape is on record even when the notice
// can't be written. A failed notice is logged and does not fail the handling.
void Pipeline::ReportEscape(const std::string& path, const Error& err) {
  log::Print(Trf("wyvernmoat SECURITY: the watched path leads outside its protected root (symlink escape), its "
                 "content was NOT read: {} ({})",
                 path, err.message()));
  if (!enforcer_) return;
  if (auto s = enforcer_->NoteEscape(path); !s)
    log::Print(Trf("wyvernmoat: the escape notice for {} failed: {}", path, s.error().message()));
}

// Feeds the change to the sequence monitor and lets it replace the decision. dec is input as well
// as output: its action before escalation is recorded in the event. Without a monitor dec stays as
// it was.
void Pipeline::Escalate(const std::string& path, const Diff& d, double danger, bool eval_ok, Decision* dec) {
  if (!seqmon_) return;
  seqmon::Event ev;
  ev.SessionKey = SessionKey(path);
  ev.Path = path;
  ev.Ts = clock_->Now();
  ev.Danger = danger;
  ev.EvalOK = eval_ok;
  ev.JudgeAction = dec->Action;
  ev.Signals = seqmon::DeriveSignals(d);
  auto esc = seqmon_->Observe(ev);
  *dec = seqmon_->MaybeEscalate(esc, *dec);
}

Status Pipeline::Handle(const Context& ctx, const std::string& path) { return HandleChange(ctx, path, true); }

// Called with live off, so a file that is still empty is judged now instead of being put back to
// wait.
Status Pipeline::HandleSettled(const Context& ctx, const std::string& path) {
  return HandleChange(ctx, path, false);
}

// The earliest deadline among the waiting files, or none when nothing waits. settling_ is read
// without a lock, so this and TakeSettled must not run at the same time as the handling of a
// change.
std::optional<std::chrono::steady_clock::time_point> Pipeline::NextSettle() const {
  std::optional<std::chrono::steady_clock::time_point> out;
  for (const auto& [path, due] : settling_)
    if (!out || due < *out) out = due;
  return out;
}

// Removes what it returns: the caller has to pass the paths on to HandleSettled, or their empty
// content is not judged by this wait. A deadline equal to now counts as due.
std::vector<std::string> Pipeline::TakeSettled(std::chrono::steady_clock::time_point now) {
  std::vector<std::string> out;
  for (auto it = settling_.begin(); it != settling_.end();) {
    if (it->second <= now) {
      out.push_back(it->first);
      it = settling_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

Result<Evaluation> Pipeline::Evaluate(const Context& ctx, const Diff& d,
                                       const std::vector<capabilities::Capability>& caps) {
  // The evaluator sees what an agent would be fed (hidden characters shown, payloads decoded) and
  // what the change would make the agent do.
  Diff shown = unhide::ForEvaluator(d);
  shown.Capabilities = capabilities::ForEvaluator(caps);
  auto res = evaluator_->Evaluate(ctx, shown);
  // A degraded answer does not count as the evaluator being back, or AlreadyJudged would release
  // deferrals that would only be deferred again.
  if (res && !res->Degraded) last_eval_ok_ = clock_->Now();
  return res;
}

// True when the vault's answer for this content and model still stands. A deferral is the
// exception: once a full evaluation has succeeded after it, the file is due again at once.
bool Pipeline::AlreadyJudged(const std::string& path, const std::string& sha,
                             const std::string& model) const {
  if (!vault_->AlreadyJudged(path, sha, model)) return false;
  if (!last_eval_ok_) return true;
  // A deferral waits out its back-off only while the evaluator stays down.
  auto v = vault_->LookupVerdict(path);
  if (!v || !v->found || v->value.Outcome != "deferred") return true;
  auto ts = ParseRFC3339(v->value.Ts);
  // The last success is cut to whole seconds before the comparison. A deferral at 12:00:05 and a
  // success at 12:00:05.8 compare as equal, so the back-off holds; a success at 12:00:06.1 ends
  // it. A time that can't be parsed leaves the vault's answer in force.
  return !ts || std::chrono::floor<std::chrono::seconds>(*last_eval_ok_) <= *ts;
}

void Pipeline::ReportTooLarge(const std::string& path) {
  // Reported once per change: the file's identity and times stand for its content, which is not read.
  std::string id = "unknown";
  // If the file can't be pinned or examined the id stays "unknown", and further reports are then
  // held back until an id can be formed or another verdict is recorded.
  if (auto f = Pin(path)) {
    if (auto st = safeio::StatRegular(*f)) {
      id = fmt::format("{}:{}:{}:{}.{:09}:{}.{:09}", st->st_dev, st->st_ino, st->st_size, st->st_mtim.tv_sec,
                       st->st_mtim.tv_nsec, st->st_ctim.tv_sec, st->st_ctim.tv_nsec);
    }
  }
  auto v = vault_->LookupVerdict(path);
  if (v && v->found && v->value.Outcome == "too_large" && v->value.ContentSHA == id) return;
  const std::string reason =
      fmt::format("larger than {} bytes: neither judged nor trusted", safeio::kMaxFileSize);
  // Saved after the lookup above, which would otherwise find this very entry and suppress the
  // first report.
  if (auto s = vault_->RecordJudged(path, id, "", "too_large", reason); !s)
    log::Print(Trf("wyvernmoat: the verdict for {} was not saved (it is judged again): {}", path,
                   s.error().message()));
  if (enforcer_) {
    if (auto s = enforcer_->NoteUnjudged("too_large", path, reason, true); !s)
      log::Print(Trf("wyvernmoat: the audit entry for {} failed: {}", path, s.error().message()));
  }
}

// Common path for live, settled and swept changes. Success with settling unset ends in Concluded,
// which tells the reader hold what was read; a returned error or a wait does not reach it.
// Oversized files and escapes return Ok because reporting them is all the handling there is, but
// they are not concluded either.
Status Pipeline::HandleChange(const Context& ctx, const std::string& path, bool live) {
  if (IsNotice(path)) return Ok();
  if (!IsProtected(path)) return Ok();
  settling_.erase(path);  // this handling supersedes a wait for a write after a truncation
  // What the hold took out is judged before the file's present content, since the two can differ.
  // If that fails, the present content is not looked at in this call.
  if (hold_) {
    if (auto t = hold_->Pending(path)) {
      if (auto s = JudgeTakenOut(ctx, path, *t); !s) return s;
    }
  }
  safeio::Stamp read;
  auto cur = ReadPinned(*this, path, &read);
  // A missing file is no error here: it goes on as empty text with exists false, so a deletion is
  // judged like the removal of all lines.
  const bool exists = cur.has_value();
  std::string now;
  if (cur) {
    now = std::move(*cur);
  } else if (cur.error().Is(Errc::kTooLarge)) {
    ReportTooLarge(path);
    return Ok();
  } else if (IsEscape(cur.error())) {
    ReportEscape(path, cur.error());
    return Ok();
  } else if (!cur.error().IsNotFound()) {
    return Fail(cur.error());
  }
  // Ok alone can't tell a finished judgment from a postponed one, so HandleRead reports the wait
  // separately.
  bool settling = false;
  Status s = HandleRead(ctx, path, live, exists, now, &settling);
  if (s && !settling) {
    Concluded(path, exists ? std::optional<safeio::Stamp>(read) : std::nullopt,
              exists ? std::optional<std::string_view>(now) : std::nullopt);
  }
  return s;
}

// The checks run from cheap to costly: unchanged content, the empty moment, a missing snapshot, an
// open case, a pure removal, and last the full judgment with the evaluator.
Status Pipeline::HandleRead(const Context& ctx, const std::string& path, bool live, bool exists,
                            const std::string& now, bool* settling) {
  auto snap = vault_->CleanContent(path);
  if (!snap) return Fail(snap.error());
  if (now == snap->value) return Ok();
  // What the trusted content uses is known to the session before anything new is judged.
  if (snap->found) caps_->Learn(SessionKey(path), snap->value, true);
  // A writer that truncates before it writes shows the file empty for a moment. Taking that moment
  // as a removal would make the empty text the trusted snapshot, and a dangerous write right after
  // it would be "restored" to nothing. The write reports itself; a file that stays empty is judged
  // once it has settled.
  if (live && exists && now.empty()) {
    // The steady clock keeps the wait independent of changes to the system time. Another live
    // event that still finds the file empty starts the wait afresh. A deleted file does not come
    // here, because exists is false.
    settling_[path] = std::chrono::steady_clock::now() + kEmptySettle;
    *settling = true;
    return Ok();
  }
  if (!snap->found) {
    auto r = EvaluateNoBaseline(ctx, path, now, kLiveNewLabel);
    return r.status;
  }
  // Content that an open case already holds was judged and announced: not again until it changes.
  // (A new file's verdict is remembered with the model that gave it, in the vault.)
  if (enforcer_ && enforcer_->HasOpenCase(path, now)) return Ok();
  // In agent configuration even a removal goes to the evaluator, since dropping a line there can
  // change what an agent is allowed to do.
  if (IsPureRemoval(snap->value, now) && !discovery::IsAgentConfigPath(path))
    return EnforceRemoval(path, snap->value, now);
  return Judge(ctx, path, snap->value, now);
}

// Chooses like HandleRead but judges t.change, the content the hold took out, not what is on disk.
// The waits and the open-case check are left out: this content is pending and needs a verdict.
Status Pipeline::JudgeTakenOut(const Context& ctx, const std::string& path, const hold::TakenOut& t) {
  auto snap = vault_->CleanContent(path);
  if (!snap) return Fail(snap.error());
  // A comparison needs a snapshot both when the change was taken out and now; if either is
  // missing, the content is judged whole as new.
  if (!t.had_snapshot || !snap->found) return EvaluateNoBaseline(ctx, path, t.change, kLiveNewLabel).status;
  if (IsPureRemoval(snap->value, t.change) && !discovery::IsAgentConfigPath(path))
    return EnforceRemoval(path, snap->value, t.change);
  return Judge(ctx, path, snap->value, t.change);
}

// Runs normal directly when there is no reader hold, otherwise hands it to the hold along with the
// decision. took_over may be null; it is cleared first so that it has a value on the path without
// a hold too.
Status Pipeline::Carry(const Diff& d, const Decision& dec, const std::optional<Evaluation>& eval,
                       const std::function<Status()>& normal, bool* took_over) {
  if (took_over) *took_over = false;
  if (!hold_) return normal();
  return hold_->Enforce(d, dec, eval, normal, took_over);
}

void Pipeline::Concluded(const std::string& path, const std::optional<safeio::Stamp>& read,
                         std::optional<std::string_view> content) {
  if (hold_) hold_->Concluded(path, read, content);
}

// Starts from an allow without asking the evaluator, hence danger 0 and no evaluation. The
// sequence monitor can still raise it, and a raised decision without a category gets the general
// one.
Status Pipeline::EnforceRemoval(const std::string& path, const std::string& snapshot,
                                const std::string& now) {
  Diff d = diff::Build(path, snapshot, now);
  Decision dec;
  dec.Action = Action::kAllow;
  dec.Reason = kPureRemovalReason;
  Escalate(path, d, 0, false, &dec);
  if (dec.Action != Action::kAllow && dec.Category.empty()) dec.Category = "ai-evaluated";
  return Carry(d, dec, std::nullopt, [&] { return enforcer_->Apply(d, dec, std::nullopt); });
}

capabilities::Verdict Pipeline::JudgeCapabilities(const std::string& path,
                                                  const std::vector<capabilities::Capability>& brought) {
  const std::string session = SessionKey(path);
  // The session's recent capabilities are read before the new ones are remembered, so a change is
  // not weighed against itself as if it were earlier history.
  auto v = capabilities::Judge(brought, caps_->Recent(session), path, clock_->Now());
  caps_->Remember(session, path, brought);
  return v;
}

// Judges a change to a file with a snapshot. The evaluator's answer gives the first decision, then
// the meta-attack screen, the signals, the capabilities and the sequence monitor can alter it in
// that order, each seeing what the steps before it left. The category is settled last, once the
// action is final.
Status Pipeline::Judge(const Context& ctx, const std::string& path, const std::string& snapshot,
                       const std::string& now) {
  Diff d = diff::Build(path, snapshot, now);
  const auto known = caps_->KnownFor(SessionKey(path));
  const auto screen = policy::Screen(d, known.get());  // one normalisation for every content check
  const auto brought = capabilities::Brought(d, *known, &screen.Normalized, &screen.Added);
  auto res = Evaluate(ctx, d, brought);
  const bool ok = res.has_value();
  // After a failed evaluation ev holds defaults, so later steps must consult ok before they take
  // its fields for an answer.
  Evaluation ev = ok ? *res : Evaluation{};
  Decision dec = decision::Decide(ok ? nullptr : &res.error(), thresholds_, ev);
  if (screen.MetaAttack) {
    dec.MetaAttack = true;
    // The allow survives a meta-attack match only with a full evaluation at or below the
    // threshold. If that is 0.3, a danger of 0.3 stays allowed and 0.31 goes to reversible
    // quarantine; a failed or degraded evaluation goes there whatever the number.
    if (dec.Action == Action::kAllow && (!ok || ev.Degraded || ev.Danger > ResolveDangerSafe(thresholds_))) {
      dec.Action = Action::kQuarantineReversible;
      dec.Reason = kMetaAttackReason;
      dec.Category = "meta-attack";
      dec.ThreatLevel = "medium";
    }
  }
  policy::ApplySignals(screen, &dec);
  capabilities::Apply(JudgeCapabilities(path, brought), &dec);
  Escalate(path, d, ev.Danger, ok, &dec);
  // The evaluator's category takes precedence over the "meta-attack" set above. A decision raised
  // by the regex floor keeps the category it already has.
  if (dec.Action != Action::kAllow && !dec.EscalatedByRegexFloor) {
    if (ok && !ev.Category.empty()) {
      dec.Category = ev.Category;
    } else if (dec.MetaAttack) {
      dec.Category = "meta-attack";
    } else {
      dec.Category = "ai-evaluated";
    }
  }
  const std::optional<Evaluation> eval = ok ? std::optional<Evaluation>(ev) : std::nullopt;
  Status applied = Carry(d, dec, eval, [&] { return enforcer_->Apply(d, dec, eval); });
  // Learned only after the allow has been carried out, so content that was refused or could not be
  // applied does not widen what the session counts as known.
  if (applied && dec.Action == Action::kAllow) caps_->Learn(SessionKey(path), now, false);
  return applied;
}

// Judges a file without a snapshot by comparing it with the empty text, so all its content counts
// as added. The label opens the recorded reason and tells a live find from a swept one.
SweepResult Pipeline::EvaluateNoBaseline(const Context& ctx, const std::string& path,
                                         const std::string& on_disk, const std::string& label) {
  std::string content = on_disk;
  // A renamed file moved back by hand carries the quarantine banner: the original content is what
  // is judged, and what stays in the file.
  if (enforcer_ && enforcer::WithoutBanners(on_disk).size() != on_disk.size()) {
    auto now = enforcer_->DropBanners(path, on_disk);
    if (!now) return {SweepOutcome::kFailed, Fail(now.error())};
    content = std::move(*now);
  }
  Diff d = diff::Build(path, "", content);
  // Hashed after the banners are gone, so the verdict belongs to the content that stays in the
  // file.
  const std::string sha = vault::ContentSHA(content);
  const std::string model = ModelID();
  if (AlreadyJudged(path, sha, model)) return {SweepOutcome::kUnchanged, Ok()};
  const auto known = caps_->KnownFor(SessionKey(path));
  const auto brought = capabilities::Brought(d, *known);
  auto res = Evaluate(ctx, d, brought);
  // A deferral trusts nothing: the file stays without a snapshot, is audited, and is announced
  // when this content is deferred for the first time.
  auto defer = [&](const std::string& reason) {
    // Looked up before RecordDeferred overwrites it; afterwards the entry would match itself and
    // the first deferral would go unannounced.
    auto prev = vault_->LookupVerdict(path);
    const bool again = prev && prev->found && prev->value.Outcome == "deferred" &&
                       prev->value.ContentSHA == sha && prev->value.ModelID == model;
    if (auto s = vault_->RecordDeferred(path, sha, model, reason); !s)
      log::Print(Trf("wyvernmoat: the deferral of {} was not saved (it is tried again): {}", path,
                     s.error().message()));
    if (enforcer_) {
      if (auto s = enforcer_->NoteUnjudged("deferred", path, reason, !again); !s)
        log::Print(Trf("wyvernmoat: the audit entry for {} failed: {}", path, s.error().message()));
    }
    // The outcome says failed while the status is Ok: a sweep can count the file, and the live
    // path, which reads only the status, does not treat a deferral as an error.
    return SweepResult{SweepOutcome::kFailed, Ok()};
  };
  if (!res) return defer(label + ": not evaluable");
  if (res->Degraded) return defer(label + ": degraded (basic mode)");
  return ApplyNoBaselineVerdict(path, d, *res, sha, model, label, brought);
}

// Turns a full evaluation of a new file into one of three courses: make it the snapshot, leave it
// in place but flagged, or take it out. The verdict is recorded only after the course has
// succeeded, so a failed one is not remembered as done.
SweepResult Pipeline::ApplyNoBaselineVerdict(const std::string& path, const Diff& d, const Evaluation& e,
                                             const std::string& sha, const std::string& model,
                                             const std::string& label,
                                             const std::vector<capabilities::Capability>& brought) {
  Decision dec = decision::Decide(nullptr, thresholds_, e);
  // A new file carries the same signals and capabilities as a change: an allow they raise stays
  // as uncertain.
  Decision raised = dec;
  policy::ApplySignals(policy::Screen(d, caps_->KnownFor(SessionKey(path)).get()), &raised);
  capabilities::Apply(JudgeCapabilities(path, brought), &raised);
  // What the verdict does, what the vault remembers of it, and what the sweep reports.
  enum class Carrying { kKeepFlagged, kBaseline, kTakeOut } how;
  Decision q;
  const char* outcome;
  SweepOutcome result;
  if (raised.EscalatedByRegexFloor) {
    q = raised;
    q.Reason = label + ": " + raised.Reason;
    how = Carrying::kKeepFlagged;
    outcome = "uncertain";
    result = SweepOutcome::kNotified;
  } else if (dec.Action == Action::kAllow) {
    q = dec;
    q.Reason = label;
    how = Carrying::kBaseline;
    outcome = "baselined";
    result = SweepOutcome::kBaselined;
  } else {
    // The action is the same for high and uncertain content. What separates them is how: only
    // kTakeOut reaches Apply, while kKeepFlagged leads to a note and leaves the file to the user's
    // decision.
    q.Action = Action::kQuarantineReversible;
    q.Category = SweepCategory(e);
    q.ThreatLevel = dec.ThreatLevel;
    const bool high = dec.ThreatLevel == "high";
    q.Reason = label + (high ? ": evaluated as dangerous \u2014 reversible quarantine"
                             : ": uncertain, kept for user decision");
    how = high ? Carrying::kTakeOut : Carrying::kKeepFlagged;
    outcome = high ? "quarantined" : "uncertain";
    result = high ? SweepOutcome::kQuarantined : SweepOutcome::kNotified;
  }
  bool took_over = false;
  Status s = Carry(
      d, q, e,
      [&]() -> Status {
        switch (how) {
          case Carrying::kBaseline:
            return vault_->Snapshot(path, d.New);
          case Carrying::kTakeOut:
            return enforcer_->Apply(d, q, e);
          case Carrying::kKeepFlagged:
            break;
        }
        return enforcer_->NoteUncertainExisting(d, q, e);
      },
      &took_over);
  if (!s) return {SweepOutcome::kFailed, s};
  if (how == Carrying::kBaseline) caps_->Learn(SessionKey(path), d.New, false);
  // The reader hold had taken the file's content out: an allowed one is back, any other stays out.
  if (took_over && how != Carrying::kBaseline) {
    // For example, an uncertain file that the hold had emptied is recorded as quarantined, because
    // its content is not in the file.
    outcome = "quarantined";
    result = SweepOutcome::kQuarantined;
  }
  if (auto st = vault_->RecordJudged(path, sha, model, outcome, q.Reason); !st)
    log::Print(Trf("wyvernmoat: the verdict for {} was not saved (it is judged again): {}", path,
                   st.error().message()));
  return {result, Ok()};
}

// Entry and epoch are read under one lock, so they belong together. The epoch is filled in even
// when the path is unknown.
std::optional<SeenFiles::Entry> SeenFiles::Get(const std::string& path, uint64_t* epoch_now) const {
  MutexLock l(mu_);
  if (epoch_now) *epoch_now = epoch_;
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SeenFiles::Put(const std::string& path, const Entry& e) {
  MutexLock l(mu_);
  entries_[path] = e;
}

void SeenFiles::Forget(const std::string& path) {
  MutexLock l(mu_);
  entries_.erase(path);
}

// Returns true if the snapshot directory is unchanged since a stamp taken well after its last
// change; otherwise a new epoch makes older entries prove themselves one by one. Say ctime is 1000
// and the window 200. A pass at 1100 stores a stamp that is too fresh, a pass at 1500 therefore
// starts another epoch and stores 1500, and a pass at 1900 returns true, since 1200 is not above
// 1500.
bool SeenFiles::BeginPass(const std::optional<safeio::Stamp>& snapshots_dir, int64_t now_ns) {
  MutexLock l(mu_);
  const bool same = snapshots_dir && dir_ && dir_->stamp == *snapshots_dir &&
                    dir_->stamp.ctime_ns + kRacyWindowNs <= dir_->taken_ns;
  if (!same) {
    ++epoch_;
    dir_.reset();
    if (snapshots_dir) dir_ = DirSeen{*snapshots_dir, now_ns};
  }
  return same;
}

uint64_t SeenFiles::Epoch() const {
  MutexLock l(mu_);
  return epoch_;
}

namespace {

// The vault's snapshot file or directory, by its path: a directory only the daemon's user writes.
std::optional<safeio::Stamp> SnapshotStamp(const std::string& snap_path) {
  struct stat st {};
  if (::stat(snap_path.c_str(), &st) != 0) return std::nullopt;
  return safeio::StampFrom(st);
}

}  // namespace

// Compared with file ctimes, so clock_ has to count from the same epoch as the file system.
int64_t Pipeline::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
}

// Has to run before the files of a pass. It leaves snapshots_trusted_at_ set only if the directory
// held still; unset, HandleSweep checks each known file's snapshot stamp instead.
void Pipeline::BeginSweepPass() {
  snapshots_trusted_at_.reset();
  if (!seen_) return;
  // Counted first: a snapshot written after the directory's stat then shows in the count.
  const uint64_t writes = vault_->SnapshotWrites();
  if (seen_->BeginPass(SnapshotStamp(vault_->SnapshotsDir()), NowNs())) snapshots_trusted_at_ = writes;
}

// Tries two shortcuts before reading anything: the file's stamp with an unmoved snapshot
// directory, then the file's stamp with its own snapshot's stamp. Failing both, it reads file and
// snapshot, and only content found equal to the snapshot can enter SeenFiles.
SweepResult Pipeline::HandleSweep(const Context& ctx, const std::string& path, const safeio::Stamp* walked) {
  if (IsNotice(path) || !IsProtected(path)) return {SweepOutcome::kUnchanged, Ok()};
  // A change the reader hold took out is judged whatever the file holds now.
  if (hold_ && hold_->Pending(path)) return {SweepOutcome::kChanged, HandleChange(ctx, path, false)};
  // Filled on first need and reused for the read below; a file whose walked stamp already settles
  // the matter is not pinned at all.
  std::optional<Result<safeio::Pinned>> f;
  std::string snap_path;
  if (seen_) {
    uint64_t epoch = 0;
    if (auto known = seen_->Get(path, &epoch)) {
      std::optional<safeio::Stamp> now;
      if (walked) {
        now = *walked;
      } else if (f = Pin(path); *f) {
        if (auto st = safeio::StampOf(**f)) now = *st;
      }
      // Every snapshot is replaced by a rename, which changes the directory: while neither it nor
      // this process's count of writes moved since the pass began, each recorded stamp still holds.
      if (now && *now == known->file) {
        if (snapshots_trusted_at_ && known->epoch == epoch &&
            *snapshots_trusted_at_ == vault_->SnapshotWrites()) {
          Concluded(path, known->file, std::nullopt);
          return {SweepOutcome::kUnchanged, Ok()};
        }
        snap_path = vault_->SnapshotPath(path);
        // A snapshot that has vanished gives no stamp and so compares unequal, which leads to the
        // full read.
        if (SnapshotStamp(snap_path) == known->snapshot) {
          // Moves the entry to the current epoch, so the next pass can take the first shortcut
          // without a stat of this snapshot.
          if (known->epoch != epoch) seen_->Put(path, SeenFiles::Entry{known->file, known->snapshot, epoch});
          Concluded(path, known->file, std::nullopt);
          return {SweepOutcome::kUnchanged, Ok()};
        }
      }
    }
  }
  if (!f) f = Pin(path);
  if (seen_ && snap_path.empty()) snap_path = vault_->SnapshotPath(path);
  // Both stamps are taken before their contents are read: a write meanwhile changes them.
  const int64_t read_start = NowNs();
  const uint64_t epoch = seen_ ? seen_->Epoch() : 0;
  const auto snap_stamp = seen_ ? SnapshotStamp(snap_path) : std::nullopt;
  safeio::Stamp stamp;
  auto cur = *f ? safeio::ReadFile(**f, safeio::kMaxFileSize, &stamp) : Result<std::string>(Fail(f->error()));
  // The old entry goes before the outcome is known; an early return below then can't leave a stamp
  // that vouches for content no longer checked.
  if (seen_) seen_->Forget(path);
  if (!cur) {
    if (cur.error().IsNotFound()) return {SweepOutcome::kUnchanged, Ok()};
    if (IsEscape(cur.error())) {
      ReportEscape(path, cur.error());
      return {SweepOutcome::kNotified, Ok()};
    }
    if (cur.error().Is(Errc::kTooLarge)) ReportTooLarge(path);
    return {SweepOutcome::kFailed, Ok()};
  }
  auto snap = vault_->CleanContent(path);
  if (!snap) return {SweepOutcome::kFailed, Fail(snap.error())};
  if (!snap->found) {
    // With first_sight_ set, a file without a snapshot is adopted as it stands, with no
    // evaluation. Otherwise it is judged as new content, except that an empty one is left alone.
    if (!first_sight_) {
      // Whatever put it there, nothing judged it: an event lost, a deferral, a root that appeared.
      if (cur->empty()) return {SweepOutcome::kUnchanged, Ok()};
      auto r = EvaluateNoBaseline(ctx, path, *cur, kSweepNewLabel);
      if (r.status) Concluded(path, stamp, *cur);
      return r;
    }
    if (auto s = vault_->Snapshot(path, *cur); !s) return {SweepOutcome::kFailed, s};
    caps_->Learn(SessionKey(path), *cur, true);
    Concluded(path, stamp, *cur);
    return {SweepOutcome::kBaselined, Ok()};
  }
  // Not live, so an empty file is judged at once. HandleChange reads the file again and calls
  // Concluded itself.
  if (*cur != snap->value) return {SweepOutcome::kChanged, HandleChange(ctx, path, false)};
  caps_->Learn(SessionKey(path), *cur, true);
  // A ctime within the racy window of the read may hide a write in the same tick.
  if (seen_ && snap_stamp && stamp.ctime_ns + kRacyWindowNs <= read_start)
    seen_->Put(path, SeenFiles::Entry{stamp, *snap_stamp, epoch});
  Concluded(path, stamp, *cur);
  return {SweepOutcome::kUnchanged, Ok()};
}

}  // namespace wm::pipeline
