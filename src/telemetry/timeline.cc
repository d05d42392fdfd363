/*
 * Keeps a local event log as JSON lines, together with the limiter and the fingerprint state that
 * decide what gets into it. An event passes from the emitter through the limiter to the writer,
 * which numbers it, rotates the file when it is full and appends one line. State changes first go
 * through a comparison with the last recorded fingerprint of their domain, and that record moves
 * on only after the event was written. The reading side parses both generations back, oldest
 * first, and renders a summary and a history. Writer, limiter and emitter guard their mutable
 * state with their own mutexes, and a failure on the way costs the event.
 */
#include "telemetry/timeline.h"
#include "core/i18n.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/fs.h"
#include "core/json.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "protect/policy.h"

namespace wm::timeline {
namespace {

constexpr char kEvents[] = "events.jsonl";

// One failed read rejects the whole line, so callers never see a half-filled event. EventJSON
// leaves out empty fields, so reading its lines back depends on Read accepting an absent key.
std::optional<Event> ParseEvent(std::string_view line) {
  auto j = ParseJSON(line);
  if (!j || !j->is_object()) return std::nullopt;
  Event e;
  const JsonReader r;
  for (auto [key, out] :
       {std::pair{"domain", &e.Domain}, std::pair{"type", &e.Type}, std::pair{"fingerprint", &e.Fingerprint},
        std::pair{"errorCode", &e.ErrorCode}, std::pair{"threatLevel", &e.ThreatLevel},
        std::pair{"dangerBand", &e.DangerBand}, std::pair{"category", &e.Category},
        std::pair{"action", &e.Action}, std::pair{"evidenceHash", &e.EvidenceHash}})
    if (!r.Read(*j, key, out)) return std::nullopt;
  // A separate loop because a braced list needs one element type: these targets are int64_t
  // pointers, those above are string pointers.
  for (auto [key, out] :
       {std::pair{"ts", &e.TS}, std::pair{"count", &e.Count}, std::pair{"evidenceLen", &e.EvidenceLen}})
    if (!r.Read(*j, key, out)) return std::nullopt;
  if (!r.Read(*j, "seq", &e.Seq) || !r.Read(*j, "grounded", &e.Grounded)) return std::nullopt;
  return e;
}

// Every line of one generation; a missing file has none. Strict reading fails on an over-long
// line; sequence recovery skips it, so a hostile line cannot switch the timeline off.
Status ReadFileEvents(const std::string& path, std::vector<Event>* out, bool strict = true) {
  // The file is loaded whole, with 1 GiB as the upper limit; a read error other than "not found"
  // goes to the caller in both modes.
  auto data = fs::ReadFile(path, 1u << 30);
  if (!data) {
    if (data.error().IsNotFound()) return Ok();
    return Fail(data.error());
  }
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Without a line feed nl is npos and substr takes all that remains, so an unterminated last
    // line is still parsed before the loop breaks.
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxLine) {
      if (strict) return Fail("timeline: " + path + ": Zeile zu lang", Errc::kTooLarge);
    } else if (auto e = ParseEvent(line))
      out->push_back(std::move(*e));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return Ok();
}

// Not synced: the timeline is best effort, and the enforcement path pays for every state write.
Status WriteState(const std::string& path, std::string_view data) {
  return fs::AtomicWriteVia(path, fs::Join(fs::Dir(path), ".tmp-" + RandomHex(6)), data, 0600);
}

// Integer division rounds down: 3599 s gives 59 min, 7200 s gives 2 h, 90000 s gives 1 d. A
// negative age, from an event stamped later than now, falls into the first case.
std::string RelTime(int64_t d) {
  if (d < 60) return Tr("just now");
  if (d < 3600) return Trf("{} min ago", d / 60);
  if (d >= 86400) return Trf("{} d ago", d / 86400);
  return Trf("{} h ago", d / 3600);
}

}  // namespace

// The first five keys are written in every case; the others are left out at their default, so a
// count of 0 and no count look the same in the file.
std::string EventJSON(const Event& e) {
  Json j;
  j["seq"] = e.Seq;
  j["ts"] = e.TS;
  j["domain"] = e.Domain;
  j["type"] = e.Type;
  j["fingerprint"] = e.Fingerprint;
  if (!e.ErrorCode.empty()) j["errorCode"] = e.ErrorCode;
  if (e.Count != 0) j["count"] = e.Count;
  if (!e.ThreatLevel.empty()) j["threatLevel"] = e.ThreatLevel;
  if (!e.DangerBand.empty()) j["dangerBand"] = e.DangerBand;
  if (!e.Category.empty()) j["category"] = e.Category;
  if (!e.Action.empty()) j["action"] = e.Action;
  // Tests for presence, not for the value: an explicit false is written, and only an unset one is
  // omitted.
  if (e.Grounded) j["grounded"] = *e.Grounded;
  if (!e.EvidenceHash.empty()) j["evidenceHash"] = e.EvidenceHash;
  if (e.EvidenceLen != 0) j["evidenceLen"] = e.EvidenceLen;
  return DumpJSON(j);
}

// Recovers the last sequence number without opening the log for writing; the first Append does
// that. Reading is lenient here, so damaged or over-long lines do not stop numbering from
// continuing.
Result<std::unique_ptr<Writer>> Writer::Open(const std::string& dir) {
  if (auto st = fs::MkdirAll(dir, 0700); !st) return Fail(st.error());
  const std::string path = fs::Join(dir, kEvents);
  uint64_t seq = 0;
  // Both generations count, because right after a rotation the current file may be missing. If the
  // old one ends at 812 and there is no new one, the next event gets 813.
  for (const auto& p : {path + ".1", path}) {
    std::vector<Event> evs;
    if (auto st = ReadFileEvents(p, &evs, false); !st) return Fail(st.error());
    for (auto& e : evs) seq = std::max(seq, e.Seq);
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Writer>(new Writer(path, seq));
}

uint64_t Writer::last_seq() {
  MutexLock lock(mu_);
  return seq_;
}

Writer::~Writer() {
  MutexLock lock(mu_);
  CloseCurrent();
}

// Resetting fd_ to -1 makes a second call harmless and tells Current to open the path again.
void Writer::CloseCurrent() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The descriptor stays owned by the writer, so callers must not close it. O_APPEND places each
// write at the current end of the file, and O_NOFOLLOW makes the open fail when the last path
// component is a symbolic link.
Result<int> Writer::Current() {
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return Fail(Error::FromErrno("open", path_, errno));
  return fd_;
}

// Runs entirely under mu_, so numbers are handed out in the order in which lines are written. The
// steps depend on each other: drop a stale descriptor, rotate, take a number, open, write.
Status Writer::Append(Event e, int64_t now) {
  MutexLock lock(mu_);
  struct stat st {};
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || st.st_nlink == 0)) {
    // Renamed or removed behind the writer's back: that file is left to whoever took it.
    CloseCurrent();
  }
  // With an open descriptor st still holds the fstat result from above; otherwise stat fills it,
  // and a missing file skips rotation. The size is checked before the write, so a file can pass
  // 5242880 bytes by its last line.
  if ((fd_ >= 0 || ::stat(path_.c_str(), &st) == 0) && st.st_size >= kRotateSize) {
    const std::string old = path_ + ".1";
    // The rename replaces an older ".1", which limits the history to two generations. The
    // descriptor follows the renamed file, so it has to be closed afterwards or new events would
    // keep going to the old generation.
    if (::rename(path_.c_str(), old.c_str()) != 0) return Fail(Error::FromErrno("rename", path_, errno));
    CloseCurrent();
  }
  e.Seq = ++seq_;
  if (e.TS == 0) e.TS = now;
  auto fd = Current();
  if (!fd) {
    // Nothing was written, so the number is given back and the next event leaves no gap. Once a
    // write has been attempted, the number stays used.
    --seq_;
    return Fail(fd.error());
  }
  const std::string line = EventJSON(e) + "\n";
  ssize_t n = ::write(*fd, line.data(), line.size());
  // Saved at once, because the close inside CloseCurrent may overwrite errno.
  int err = errno;
  if (n < 0) {
    CloseCurrent();
    return Fail(Error::FromErrno("write", path_, err));
  }
  if (static_cast<size_t>(n) != line.size()) return Fail(Error::FromErrno("write", path_, EIO));
  return Ok();
}

RateLimiter::~RateLimiter() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes the given values without touching start_ and count_, which Allow updates only after
// success. On failure the descriptor is dropped, so the next call opens the file afresh.
bool RateLimiter::Save(int64_t start, int64_t count) {
  bool opened = false;
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return false;
    opened = true;
  }
  // Padded to a fixed size, so a rewrite in place never leaves a longer record's tail behind.
  Json j;
  j["windowStart"] = start;
  j["count"] = count;
  std::string rec = DumpJSON(j);
  rec.resize(std::max<size_t>(rec.size(), 64), ' ');
  rec += '\n';
  // The file is opened without O_TRUNC, so the first write after opening also cuts off whatever a
  // longer earlier file had behind the record. Later records keep the same length and need no
  // truncation.
  if (::pwrite(fd_, rec.data(), rec.size(), 0) != static_cast<ssize_t>(rec.size()) ||
      (opened && ::ftruncate(fd_, static_cast<off_t>(rec.size())) != 0)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

// Charges an event before it is written: true means that one slot is used and already saved, even
// if the append then fails.
bool RateLimiter::Allow(int64_t now) {
  MutexLock lock(mu_);
  if (!loaded_) {
    if (auto data = fs::ReadFile(path_, 4096)) {
      if (auto j = ParseJSON(*data); j && j->is_object()) {
        start_ = GetInt(*j, "windowStart");
        count_ = GetInt(*j, "count");
      }
    }
    // Set even when the file was missing or unreadable, so loading is tried once. start_ is then
    // still 0, and any present-day time opens a new window.
    loaded_ = true;
  }
  int64_t start = start_, used = count_;
  // The window starts with the event that opens it, not on the clock hour: one begun at 1000
  // admits up to 60 events and is replaced by the first call at 4600 or later.
  if (now - start >= kWindowSec) {
    start = now;
    used = 0;
  }
  if (used >= kMaxEvents) return false;
  // An unsaved count would let a broken state file lift the cap after a restart; refuse instead.
  if (!Save(start, used + 1)) return false;
  start_ = start;
  count_ = used + 1;
  return true;
}

// The zero byte between parts keeps their borders in the hash: {"ab", "c"} and {"a", "bc"} would
// otherwise give the same input.
std::string Fingerprint(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += '\0';
    joined += parts[i];
  }
  return HexEncode(Sha256Raw(joined).substr(0, 8));
}

std::string FingerprintDualMode(const std::string& mode, bool frontier, std::vector<std::string> verify_trust,
                                bool improve) {
  // Sorting the by-value copy makes the order of the list in the configuration irrelevant. The
  // list goes last, behind a fixed number of parts, so its varying length cannot shift another
  // field.
  std::sort(verify_trust.begin(), verify_trust.end());
  std::vector<std::string> parts = {"dual_mode", mode, frontier ? "1" : "0", improve ? "1" : "0"};
  parts.insert(parts.end(), verify_trust.begin(), verify_trust.end());
  return Fingerprint(parts);
}

// Reordering pairs with different IDs, or globs within a pair, does not change the result. The
// sort is stable, so pairs sharing an ID keep their given order, and that order does count.
std::string FingerprintOverrides(std::vector<OverridePair> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.ID < b.ID; });
  std::vector<std::string> parts = {"overrides"};
  for (auto& p : pairs) {
    std::sort(p.Globs.begin(), p.Globs.end());
    // The number of globs goes before them to mark where a pair ends: ID "a" with two globs
    // becomes id, a, n, 2, g1, g2. A glob that reads "id" is thus not taken for the start of the
    // next pair.
    parts.insert(parts.end(), {"id", p.ID, "n", std::to_string(p.Globs.size())});
    parts.insert(parts.end(), p.Globs.begin(), p.Globs.end());
  }
  return Fingerprint(parts);
}

// A missing external check is hashed as mode "off" with no trust entries, so switching the check
// off yields a fingerprint of its own that Sync can compare.
DomainFingerprints ConfigDomainFingerprints(const policy::Config& cfg, const std::string& otel_profile_fp) {
  DomainFingerprints out;
  if (cfg.ExternalCheck)
    out.DualMode = FingerprintDualMode(cfg.ExternalCheck->Mode, cfg.FrontierEnabled,
                                       cfg.ExternalCheck->VerifyTrust, cfg.ExternalCheck->Improve);
  else
    out.DualMode = FingerprintDualMode("off", cfg.FrontierEnabled, {}, false);
  std::vector<OverridePair> pairs;
  for (auto& o : cfg.RegistryOverrides.ExtendAgents) pairs.push_back({o.ID, o.AddMemoryGlobs});
  // Taken before pairs is moved from in the next statement.
  out.OverrideCount = static_cast<int64_t>(pairs.size());
  out.Overrides = FingerprintOverrides(std::move(pairs));
  // Folded in only when a profile exists, so configurations without one keep the plain overrides
  // fingerprint. A changed profile shows up as an overrides change, while OverrideCount stays the
  // same.
  if (!otel_profile_fp.empty()) out.Overrides = Fingerprint({"overrides", out.Overrides, otel_profile_fp});
  return out;
}

// Upper bounds are inclusive: 0.15 is still "0-15", 0.5 gives "16-60", and everything above 0.84,
// including 1.0, ends in the last band.
std::string DangerBand(double d) {
  if (d <= 0.15) return "0-15";
  if (d <= 0.6) return "16-60";
  if (d <= 0.84) return "61-84";
  return "85-99";
}

// If the writer cannot be opened, limiter_ stays null as well; the writer_ check at the start of
// Emit is what keeps it from being dereferenced. An unreadable fingerprint file leaves fps_ empty,
// so the next Sync of a domain reports it again.
Emitter::Emitter(const std::string& dir, std::function<int64_t()> clock) : clock_(std::move(clock)) {
  auto w = Writer::Open(dir);
  if (!w) return;
  writer_ = std::move(*w);
  limiter_ = std::make_unique<RateLimiter>(fs::Join(dir, "ratelimit.state"));
  fp_path_ = fs::Join(dir, "fingerprints.state");
  if (auto data = fs::ReadFile(fp_path_, 1u << 20)) {
    if (auto j = ParseJSON(*data); j && j->is_object())
      for (auto& [k, v] : j->items())
        if (v.is_string()) fps_[k] = v.get<std::string>();
  }
}

bool Emitter::Emit(Event e) {
  if (!writer_) return false;
  const int64_t now = clock_();
  if (!limiter_->Allow(now)) return false;
  return writer_->Append(std::move(e), now).has_value();
}

void Emitter::Detection(const std::string& path_hash, const std::string& threat_level,
                        const std::string& danger_band, const std::string& category,
                        const std::string& action, std::optional<bool> grounded,
                        const std::string& evidence_quote) {
  Event e;
  e.Domain = "detection";
  e.Type = "detected";
  e.Fingerprint = path_hash;
  e.ThreatLevel = threat_level;
  e.DangerBand = danger_band;
  e.Category = category;
  e.Action = action;
  e.Grounded = grounded;
  // The quote itself is not recorded, just its SHA-256 and its length in bytes; with an empty
  // quote both fields stay out of the line.
  if (!evidence_quote.empty()) {
    e.EvidenceHash = Sha256Hex(evidence_quote);
    e.EvidenceLen = static_cast<int64_t>(evidence_quote.size());
  }
  Emit(std::move(e));
}

// sync_mu_ is held from the comparison to the saved state, so two callers with the same new
// fingerprint cannot both report it. fp_mu_ is released while the event is written.
void Emitter::Sync(const std::string& domain, const std::string& fp, const std::string& type, int64_t count) {
  MutexLock lock(sync_mu_);
  if (!writer_) return;
  {
    MutexLock fl(fp_mu_);
    if (auto it = fps_.find(domain); it != fps_.end() && it->second == fp) return;
  }
  Event e;
  e.Domain = domain;
  e.Type = type;
  e.Fingerprint = fp;
  e.Count = count;
  // A refused event leaves the old fingerprint, so the next synchronisation tries again.
  if (!Emit(std::move(e))) return;
  MutexLock fl(fp_mu_);
  fps_[domain] = fp;
  Json j = Json::object();
  // The whole map is rewritten. If that fails, the process still knows the new fingerprint, but
  // after a restart the older file is loaded and the state may be reported once more.
  for (auto& [k, v] : fps_) j[k] = v;
  (void)WriteState(fp_path_, DumpJSON(j));
}

void Emitter::EmitError(const std::string& domain, const std::string& fp, const std::string& code) {
  Event e;
  e.Domain = domain;
  e.Type = "error";
  e.Fingerprint = fp;
  e.ErrorCode = code;
  Emit(std::move(e));
}

void Emitter::SetModelIdentity(std::string hash, std::string variant) {
  MutexLock lock(model_mu_);
  model_hash_ = std::move(hash);
  model_variant_ = std::move(variant);
}

// Both strings are copied under one lock, so a hash is never paired with the variant of another
// model.
std::pair<std::string, std::string> Emitter::ModelIdentity() const {
  MutexLock lock(model_mu_);
  return {model_hash_, model_variant_};
}

// The pointer is captured, not the clock, so the clock must outlive the returned function.
std::function<int64_t()> UnixSeconds(const Clock* clock) {
  return [clock] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
  };
}

// Surrounding whitespace is ignored, but the word must match exactly: "paused\n" counts, "Paused"
// does not. A missing, unreadable or blank file means not paused.
bool Paused(const std::string& data_dir) {
  auto data = fs::ReadFile(fs::Join(data_dir, "standdown.state"), 4096);
  if (!data) return false;
  std::string_view s = *data;
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return false;
  // For " paused\n" b is 1 and the last other character is at 6, giving the length 6 - 1 + 1 = 6.
  return s.substr(b, s.find_last_not_of(ws) - b + 1) == "paused";
}

void SyncDomains(Emitter& em, const std::string& model_hash, const std::string& model_variant, bool paused,
                 const policy::Config& cfg, const std::string& otel_profile_fp) {
  // Without a loaded model the domain is skipped, so its last recorded fingerprint stays in place.
  if (!model_hash.empty()) em.Sync("model", Fingerprint({"model", model_variant, model_hash}), "active", 0);
  auto fps = ConfigDomainFingerprints(cfg, otel_profile_fp);
  em.Sync("dual_mode", fps.DualMode, "applied", 0);
  em.Sync("overrides", fps.Overrides, "applied", fps.OverrideCount);
  em.Sync("pause", Fingerprint({"pause", paused ? "1" : "0"}), "applied", 0);
}

// Reads strictly, so one over-long line makes the whole call fail. The older generation comes
// first, which Render relies on when it walks the list backwards.
Result<std::vector<Event>> ReadAll(const std::string& dir) {
  std::vector<Event> out;
  const std::string path = fs::Join(dir, kEvents);
  for (const auto& p : {path + ".1", path})
    if (auto st = ReadFileEvents(p, &out); !st) return Fail(st.error());
  return out;
}

std::string Render(const std::vector<Event>& events, int64_t now) {
  std::string out = Tr("Remote-controlled changes \u2014 last reported state:\n");
  std::map<std::string, const Event*> last;
  for (auto& e : events) {
    auto& l = last[e.Domain];
    // The highest sequence number wins, not the position in the list. A new domain starts as a
    // null pointer in the map; the pointers refer into events and hold no copies.
    if (!l || e.Seq > l->Seq) l = &e;
  }
  bool any = false;
  // A fixed list sets the order and keeps detections out of the summary; they appear in the
  // history only. An error event can be a domain's latest state.
  for (const char* d : {"model", "dual_mode", "overrides", "pause"}) {
    auto it = last.find(d);
    if (it == last.end()) continue;
    any = true;
    const Event& e = *it->second;
    out += Trf("  {:<10} {:<13} fp={}  (last reported {})\n", e.Domain, e.Type, e.Fingerprint, RelTime(now - e.TS));
  }
  if (!any) out += Tr("  (no events recorded yet)\n");
  out += Tr("\nHistory (newest first):\n");
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    std::string err = it->Type == "error" ? " [" + it->ErrorCode + "]" : "";
    out += fmt::format("  #{}  {:<10} {:<13}{}  ({})\n", it->Seq, it->Domain, it->Type, err,
                       RelTime(now - it->TS));
  }
  return out;
}

}  // namespace wm::timeline
