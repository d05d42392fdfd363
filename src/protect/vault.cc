/*
 * Stores state below one root directory: a snapshot, a quarantine blob and a verdict per path,
 * each in a file named by the SHA-256 of the path, quarantine blobs by case ID, and an audit log
 * of one JSON object per line. Blobs and verdicts are read through ReadOptional, which tells a
 * missing file from a failed read. Audit builds a short entry and hands it to AppendAudit, which
 * writes the line before it calls the hook. RecordDeferred reads the earlier verdict to count
 * attempts, and AlreadyJudged later uses the stored verdict to decide whether a path can be passed
 * over.
 */
#include "protect/vault.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "core/fs.h"
#include "core/quote.h"
#include "core/timefmt.h"
#include "core/json.h"
#include "core/lines.h"
#include "core/sha256.h"

namespace wm::vault {
namespace {

// A missing file is a success with found unset; an empty file is found with an empty value.
// Callers can so tell "nothing stored" from an error. ReadFile is given a limit of 1 GiB.
Result<Found<std::string>> ReadOptional(const std::string& p) {
  auto r = fs::ReadFile(p, size_t{1} << 30);
  if (!r) {
    if (r.error().IsNotFound()) return Found<std::string>{};
    return Fail(r.error());
  }
  return Found<std::string>{std::move(*r), true};
}

// A file that is already gone counts as removed, so a removal can be repeated.
Status RemoveMissingOk(const std::string& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno("remove", p, errno));
  return Ok();
}

// Empty or zero optional fields are left out, but content_sha, model_id and outcome are written
// even when empty.
Json VerdictJson(const Verdict& v) {
  Json j = Json::object();
  if (!v.Ts.empty()) j["ts"] = v.Ts;
  j["content_sha"] = v.ContentSHA;
  j["model_id"] = v.ModelID;
  j["outcome"] = v.Outcome;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (v.Attempts != 0) j["attempts"] = v.Attempts;
  if (!v.RetryAfter.empty()) j["retry_after"] = v.RetryAfter;
  return j;
}

}  // namespace

std::string Key(std::string_view text) { return Sha256Hex(text); }
std::string ContentSHA(std::string_view content) { return Sha256Hex(content); }

// Attempts 1 to 5 give 15, 30, 60, 120 and 240 minutes; the sixth would give 480 and is cut to
// 360. Returning from inside the loop also keeps a huge count from overflowing the duration. A
// count of zero or less gives 15 minutes.
std::chrono::seconds DeferRetryDelay(int attempts) {
  using namespace std::chrono;
  seconds d = minutes(15);
  for (int i = 1; i < attempts; ++i) {
    d *= 2;
    if (d > hours(6)) return hours(6);
  }
  return d;
}

std::string AuditEntryJSON(const AuditEntry& e) {
  Json j = Json::object();
  if (!e.Ts.empty()) j["ts"] = e.Ts;
  j["action"] = e.Action;
  j["path"] = e.Path;
  j["reason"] = e.Reason;
  // Tests whether the value is set, not what it is, so a danger of 0 is still written; the same
  // holds for a grounded of false below.
  if (e.Danger) j["danger"] = *e.Danger;
  if (!e.AppId.empty()) j["app_id"] = e.AppId;
  if (!e.Agent.empty()) j["agent"] = e.Agent;
  if (!e.Category.empty()) j["category"] = e.Category;
  if (!e.ThreatLevel.empty()) j["threat_level"] = e.ThreatLevel;
  if (!e.Evidence.empty()) j["evidence"] = e.Evidence;
  if (e.Grounded) j["grounded"] = *e.Grounded;
  if (!e.Outcome.empty()) j["outcome"] = e.Outcome;
  return DumpJSON(j);
}

namespace {
// Refuses only a non-object. A danger or grounded that is absent or of another type is not
// assigned, so e should be a fresh entry, or its earlier value stays.
bool FromJson(const Json& j, AuditEntry* e) {
  if (!j.is_object()) return false;
  e->Ts = GetString(j, "ts");
  e->Action = GetString(j, "action");
  e->Path = GetString(j, "path");
  e->Reason = GetString(j, "reason");
  if (Has(j, "danger") && j["danger"].is_number()) e->Danger = j["danger"].get<double>();
  e->AppId = GetString(j, "app_id");
  e->Agent = GetString(j, "agent");
  e->Category = GetString(j, "category");
  e->ThreatLevel = GetString(j, "threat_level");
  e->Evidence = GetString(j, "evidence");
  if (Has(j, "grounded") && j["grounded"].is_boolean()) e->Grounded = j["grounded"].get<bool>();
  e->Outcome = GetString(j, "outcome");
  return true;
}
}  // namespace

bool ParseAuditEntry(std::string_view text, AuditEntry* out) {
  auto j = ParseJSON(text);
  return j && FromJson(*j, out);
}

// The "verdicts" directory is not made here; RecordVerdict creates it when it first needs it.
Result<Vault> Vault::Open(const std::string& root, const Clock* clock) {
  for (const char* sub : {"snapshots", "quarantine"}) {
    if (auto s = fs::MkdirAll(fs::Join(root, sub), 0700); !s) return Fail(Error::Wrap("vault", s.error()));
  }
  return Vault(root, clock);
}

namespace {
constexpr char kFirstSightMarker[] = "first-sight.done";
}  // namespace

bool Vault::FirstSightPending() const {
  // The marker is needed beside the directory check: a finished pass that stored no snapshot
  // leaves the directory empty, which alone would look like a first start.
  if (fs::Exists(fs::Join(root_, kFirstSightMarker))) return false;
  DIR* d = ::opendir(fs::Join(root_, "snapshots").c_str());
  if (!d) return false;  // unreadable: judge rather than trust
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // readdir also reports these two names in an empty directory, so they must not count as
    // snapshots.
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// Only the marker's existence is tested; the time in it is informative. Once it is there,
// FirstSightPending stays false even if the snapshots are removed, so write it only after the pass
// is over.
Status Vault::MarkFirstSightDone() const {
  return fs::AtomicWrite(fs::Join(root_, kFirstSightMarker), FormatRFC3339UTC(clock_->Now()) + "\n", 0600);
}

std::string Vault::AuditLogPath() const { return fs::Join(root_, "audit.log"); }
std::string Vault::DecisionsPath() const { return fs::Join(root_, "decisions.jsonl"); }
std::string Vault::SnapshotsDir() const { return fs::Join(root_, "snapshots"); }

std::string Vault::SnapshotPath(const std::string& path) const { return fs::Join(SnapshotsDir(), Key(path)); }

// Snapshots, blobs and verdicts are replaced through a temporary file: a daemon killed inside the
// write leaves the previous content, never the start of the new one (a cut snapshot would be
// restored over the file, or taken for a pure removal of the rest).
Status Vault::Snapshot(const std::string& path, std::string_view content) const {
  // Counted before and after the write: a sweep that compares counts never misses one under way.
  snapshot_writes_->fetch_add(1, std::memory_order_acq_rel);
  // The status is kept rather than returned at once, so that the second count happens even when
  // the write fails.
  auto s = fs::AtomicWrite(SnapshotPath(path), content, 0600);
  snapshot_writes_->fetch_add(1, std::memory_order_acq_rel);
  return s;
}

Result<Found<std::string>> Vault::CleanContent(const std::string& path) const {
  return ReadOptional(SnapshotPath(path));
}

// There is one blob per path: a second quarantine of the same path replaces the first.
// QuarantineCase keeps the content of each case apart.
Status Vault::Quarantine(const std::string& path, std::string_view content) const {
  return fs::AtomicWrite(fs::Join(fs::Join(root_, "quarantine"), Key(path)), content, 0600);
}

Result<Found<std::string>> Vault::QuarantinedContent(const std::string& path) const {
  return ReadOptional(fs::Join(fs::Join(root_, "quarantine"), Key(path)));
}

Status Vault::RemoveQuarantine(const std::string& path) const {
  return RemoveMissingOk(fs::Join(fs::Join(root_, "quarantine"), Key(path)));
}

namespace {
// Case ids come from decision records that other processes write; one that is not a plain file
// name must never address a file outside "quarantine".
bool SafeCaseID(const std::string& id) {
  // "." and ".." hold no slash but name directories, and a NUL would end the name early once it is
  // passed on as a C string.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}
}  // namespace

Status Vault::QuarantineCase(const std::string& case_id, std::string_view content) const {
  if (case_id.empty()) return Fail("vault: empty case ID for quarantine blob");
  if (!SafeCaseID(case_id)) return Fail("vault: invalid case ID " + Quote(case_id), Errc::kInvalid);
  return fs::AtomicWrite(fs::Join(fs::Join(root_, "quarantine"), case_id), content, 0600);
}

// The blob of the case wins; an unusable ID or a case without a blob falls back to the latest blob
// of the path.
Result<Found<std::string>> Vault::QuarantinedCaseContent(const std::string& case_id,
                                                         const std::string& path) const {
  if (SafeCaseID(case_id)) {
    auto r = ReadOptional(fs::Join(fs::Join(root_, "quarantine"), case_id));
    // A read error on the case blob is returned as it is, not hidden behind the path blob, which
    // may hold the content of another case.
    if (!r || r->found) return r;
  }
  return QuarantinedContent(path);
}

// An unusable ID is skipped without an error. The path blob is shared by the cases of that path,
// so the caller says whether it goes too; it stays if removing the case blob fails.
Status Vault::RemoveQuarantineCase(const std::string& case_id, const std::string& path,
                                   bool also_path_blob) const {
  if (SafeCaseID(case_id)) {
    if (auto s = RemoveMissingOk(fs::Join(fs::Join(root_, "quarantine"), case_id)); !s) return s;
  }
  if (also_path_blob) return RemoveQuarantine(path);
  return Ok();
}

Status Vault::AppendAudit(const AuditEntry& e) const {
  std::string line = AuditEntryJSON(e);
  // The line feed joins the text before the append, so that entry and ending go out in one call.
  line += '\n';
  if (auto s = fs::AppendLineRotating(AuditLogPath(), line, 0600, kAuditLogMax); !s) return s;
  // The hook runs on the caller's thread and hears only of entries that reached the log.
  if (hook_) hook_(e);
  return Ok();
}

Status Vault::Audit(std::string action, std::string path, std::string reason) const {
  AuditEntry e;
  // The time is set here because AppendAudit takes the entry as given and would write it without a
  // ts.
  e.Ts = FormatRFC3339UTC(clock_->Now());
  e.Action = std::move(action);
  e.Path = std::move(path);
  e.Reason = std::move(reason);
  return AppendAudit(e);
}

// fn may already have received the entries before a damaged line when the call fails, so a caller
// must drop what it gathered.
Status Vault::ForEachAudit(const std::function<void(AuditEntry&&)>& fn) const {
  return fs::ForEachLineRotated(AuditLogPath(), [&fn](std::string_view line) -> Status {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return Ok();
    auto j = ParseJSON(line);
    if (!j) return Fail(Error::Wrap("vault: audit log", j.error()));
    AuditEntry e;
    if (!FromJson(*j, &e)) return Fail("vault: audit log: entry is not an object", Errc::kInvalid);
    fn(std::move(e));
    return Ok();
  });
}

Result<std::vector<AuditEntry>> Vault::AuditEntries() const {
  std::vector<AuditEntry> out;
  if (auto s = ForEachAudit([&out](AuditEntry&& e) { out.push_back(std::move(e)); }); !s)
    return Fail(s.error());
  return out;
}

// Counts with a quick scan for the "action" member and turns to the full reader when a line
// defeats the scan. vouched tells that case from a failure to read the log itself.
Result<Vault::ActionCounts> Vault::CountAuditActions() const {
  ActionCounts out;
  bool vouched = true;
  std::string action;
  auto s = fs::ForEachLineRotated(AuditLogPath(), [&](std::string_view line) -> Status {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return Ok();
    if (!ScanObjectMember(line, "action", &action)) {
      vouched = false;
      // This error only stops the walk; it is not returned, since vouched is now false and the
      // full reader runs instead.
      return Fail("vault: audit log: fast reader stands aside", Errc::kInvalid);
    }
    ++out.total;
    ++out.by_action[action];
    return Ok();
  });
  if (vouched) {
    if (!s) return Fail(s.error());
    return out;
  }
  // A line the fast reader cannot vouch for: the full reader decides, with its errors.
  out = ActionCounts{};
  if (auto full = ForEachAudit([&out](AuditEntry&& e) {
        ++out.total;
        ++out.by_action[e.Action];
      });
      !full)
    return Fail(full.error());
  return out;
}

// A verdict file that does not parse counts as no verdict, so the path is judged again; only a
// failed read is an error.
Result<Found<Verdict>> Vault::LookupVerdict(const std::string& path) const {
  auto data = ReadOptional(fs::Join(fs::Join(root_, "verdicts"), Key(path)));
  if (!data) return Fail(data.error());
  if (!data->found) return Found<Verdict>{};
  auto j = ParseJSON(data->value);
  if (!j || !j->is_object()) return Found<Verdict>{};
  Verdict v;
  v.Ts = GetString(*j, "ts");
  v.ContentSHA = GetString(*j, "content_sha");
  v.ModelID = GetString(*j, "model_id");
  v.Outcome = GetString(*j, "outcome");
  v.Reason = GetString(*j, "reason");
  // Clamped before the narrowing to int, so a damaged number can neither turn negative nor
  // overflow when RecordDeferred adds one.
  v.Attempts = static_cast<int>(std::clamp<int64_t>(GetInt(*j, "attempts"), 0, 1 << 20));
  v.RetryAfter = GetString(*j, "retry_after");
  return Found<Verdict>{std::move(v), true};
}

Status Vault::RecordVerdict(const std::string& path, Verdict v) const {
  // A time set by the caller is kept; RecordDeferred relies on this to have ts and retry_after
  // come from one clock reading.
  if (v.Ts.empty()) v.Ts = FormatRFC3339UTC(clock_->Now());
  std::string dir = fs::Join(root_, "verdicts");
  if (auto s = fs::MkdirAll(dir, 0700); !s) return s;
  return fs::AtomicWrite(fs::Join(dir, Key(path)), DumpJSON(VerdictJson(v)), 0600);
}

// Attempts stays 0 and RetryAfter empty, so this verdict replaces an earlier deferral and ends its
// count.
Status Vault::RecordJudged(const std::string& path, std::string content_sha, std::string model_id,
                           std::string outcome, std::string reason) const {
  Verdict v;
  v.ContentSHA = std::move(content_sha);
  v.ModelID = std::move(model_id);
  v.Outcome = std::move(outcome);
  v.Reason = std::move(reason);
  return RecordVerdict(path, std::move(v));
}

// The count goes on only for the same content and model; a change of either, or a failed lookup,
// starts at 1 again. With 2 attempts stored, the next deferral records 3 and a retry after 60
// minutes.
Status Vault::RecordDeferred(const std::string& path, std::string content_sha, std::string model_id,
                             std::string reason) const {
  int attempts = 1;
  if (auto cur = LookupVerdict(path); cur && cur->found && cur->value.Outcome == "deferred" &&
                                      cur->value.ContentSHA == content_sha &&
                                      cur->value.ModelID == model_id) {
    attempts = cur->value.Attempts + 1;
  }
  auto now = clock_->Now();
  Verdict v;
  v.Ts = FormatRFC3339UTC(now);
  v.ContentSHA = std::move(content_sha);
  v.ModelID = std::move(model_id);
  v.Outcome = "deferred";
  v.Reason = std::move(reason);
  v.Attempts = attempts;
  v.RetryAfter = FormatRFC3339UTC(now + DeferRetryDelay(attempts));
  return RecordVerdict(path, std::move(v));
}

bool Vault::AlreadyJudged(const std::string& path, std::string_view content_sha,
                          std::string_view model_id) const {
  auto r = LookupVerdict(path);
  if (!r || !r->found) return false;
  const Verdict& v = r->value;
  if (v.ContentSHA != content_sha || v.ModelID != model_id) return false;
  // An uncertain verdict has no expiry: it holds until the content or the model changes.
  if (v.Outcome == "uncertain") return true;
  if (v.Outcome == "deferred") {
    // A retry time that does not parse holds nothing back, and neither does one that has just been
    // reached.
    auto t = ParseRFC3339(v.RetryAfter);
    return t && clock_->Now() < *t;
  }
  // Other outcomes, such as "baselined" or "quarantined", do not keep the same content from being
  // judged again.
  return false;
}

}  // namespace wm::vault
