/*
 * Keeps training samples in three JSON-lines files and moves them from pending to approved to
 * uploaded. An observation is filtered, redacted and appended to the pending file; approving or
 * discarding rewrites that file, and draining hands out approved samples with a callback that
 * files them as uploaded. Changes take the spool's mutex first and the directory's file lock
 * second, which covers threads and other processes. Moves write the destination before the source,
 * so a failure in between leaves a sample in both files and not in neither.
 */
#include "telemetry/training.h"
#include "core/i18n.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/fd.h"
#include "core/fs.h"
#include "core/timefmt.h"
#include "core/json.h"
#include "core/lines.h"
#include "core/log.h"
#include "core/random.h"
#include "telemetry/redact.h"

namespace wm::training {
namespace {

// Lines longer than this are not samples this spool wrote; they are skipped like unreadable ones.
constexpr size_t kMaxLine = 1048576;

// The line between harmless and dangerous when two verdicts are compared; exactly 0.5 counts as
// dangerous.
bool Dangerous(double d) { return d >= 0.5; }

// The exclusive lock on ".training.lock" for the life of the object.
class DirLock {
 public:
  // Creates the directory and the lock file when needed, then blocks until the lock is free. A
  // signal may interrupt flock with EINTR, which is simply retried.
  static Result<DirLock> Take(const std::string& dir) {
    if (auto s = fs::MkdirAll(dir, 0700); !s) return Fail(s.error());
    const std::string path = fs::Join(dir, kLockFile);
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Fail(Error::FromErrno("open", path, errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(Error::FromErrno("flock", path, errno));
    }
    return DirLock(std::move(fd));
  }

 private:
  explicit DirLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

// The samples of a file in order; a missing file is empty. Empty, unreadable and overlong lines
// are skipped.
Result<std::vector<Sample>> ReadSamples(const std::string& path) {
  std::vector<Sample> out;
  Status st = fs::ForEachLine(path, [&](std::string_view line) -> Status {
    if (line.empty() || line.size() > kMaxLine) return Ok();
    // A line that does not parse is left out of the result, so a later rewrite of the file from
    // this list drops it for good.
    if (auto s = SampleFromJson(line)) out.push_back(std::move(*s));
    return Ok();
  });
  if (!st) {
    if (st.error().IsNotFound()) return out;
    return Fail(st.error());
  }
  return out;
}

// Replaces the whole file. The temporary name is fixed, so callers must hold the directory lock,
// or two processes would write to the same one.
Status WriteSamples(const std::string& path, const std::vector<Sample>& samples) {
  std::string data;
  for (const auto& s : samples) data += SampleToJson(s) + "\n";
  return fs::AtomicWriteVia(path, path + ".tmp", data, 0600);
}

// The number of line feeds in the file; 0 when it is missing or unreadable.
size_t CountLines(const std::string& path) {
  // Counts line feeds without parsing, which is cheap but includes lines that ReadSamples would
  // skip; the number can exceed the length of the list.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  size_t n = 0;
  char buf[65536];
  ssize_t r;
  while ((r = ::read(fd.get(), buf, sizeof buf)) > 0) n += std::count(buf, buf + r, '\n');
  return n;
}

}  // namespace

std::string SampleToJson(const Sample& s) {
  Json j = {{"id", s.ID},
            {"ts", s.TS},
            {"path", s.Path},
            {"added", s.Added},
            {"action", s.Action},
            {"source", s.Source},
            {"localDanger", s.LocalDanger}};
  if (!s.LocalCategory.empty()) j["localCategory"] = s.LocalCategory;
  if (s.FrontierDanger) j["frontierDanger"] = *s.FrontierDanger;
  if (!s.FrontierCategory.empty()) j["frontierCategory"] = s.FrontierCategory;
  // Written whenever a second verdict existed, so false means that both agreed, and a missing key
  // means there was nothing to compare.
  if (s.Disagree) j["disagree"] = *s.Disagree;
  return DumpJSON(j);
}

Result<Sample> SampleFromJson(std::string_view line) {
  auto j = ParseJSONNoEcho(line);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Tr("training: not a sample"), Errc::kInvalid);
  Sample s;
  s.ID = GetString(*j, "id");
  s.TS = GetString(*j, "ts");
  s.Path = GetString(*j, "path");
  s.Added = GetString(*j, "added");
  s.Action = GetString(*j, "action");
  s.Source = GetString(*j, "source");
  s.LocalDanger = GetDouble(*j, "localDanger");
  s.LocalCategory = GetString(*j, "localCategory");
  // A value of another type leaves the field unset and does not reject the sample.
  if (auto it = j->find("frontierDanger"); it != j->end() && it->is_number())
    s.FrontierDanger = it->get<double>();
  s.FrontierCategory = GetString(*j, "frontierCategory");
  if (auto it = j->find("disagree"); it != j->end() && it->is_boolean()) s.Disagree = it->get<bool>();
  return s;
}

std::string Spool::Path(const char* name) const { return fs::Join(dir_, name); }

// Two ways lead into the spool: priority samples are kept regardless of score, and others must be
// borderline and be picked by the counter. Redaction and serialisation happen before the locks are
// taken for the append, which keeps the locked part short.
void Spool::Observe(const Observation& o) {
  // Compares the side of the threshold, not the distance: 0.4 against 0.6 disagrees, 0.6 against
  // 0.9 does not.
  const bool disagree = o.Frontier && Dangerous(o.Local.Danger) != Dangerous(o.Frontier->Danger);
  const bool priority = o.Action == "quarantine_reversible" || o.Action == "revert" || disagree;
  if (!priority) {
    const double d = o.Local.Danger;
    // Borderline means 0.2 up to but not including 0.8; clear scores are dropped without advancing
    // the counter.
    if (d < 0.2 || d >= 0.8) return;
    MutexLock l(mu_);
    // With the default of 8 the 8th, 16th and 24th borderline observations are kept. The max
    // guards against a modulo by zero, and a setting of 1 or less keeps them all. The counter
    // lives in memory and starts again with each Spool.
    if (++borderline_ % static_cast<uint64_t>(std::max(sample_every_, 1)) != 0) return;
  }
  Sample s;
  s.ID = RandomHex(16);
  s.TS = FormatRFC3339UTC(clock_->Now());
  s.Path = redact::RedactPath(o.Change.Path);
  s.Added = *enforcer::RedactedDiff(o.Change, redact::RedactText);
  s.Action = o.Action;
  s.Source = o.Source;
  s.LocalDanger = o.Local.Danger;
  s.LocalCategory = o.Local.Category;
  if (o.Frontier) {
    s.FrontierDanger = o.Frontier->Danger;
    s.FrontierCategory = o.Frontier->Category;
    s.Disagree = disagree;
  }
  const std::string line = SampleToJson(s) + "\n";

  MutexLock l(mu_);
  auto lock = DirLock::Take(dir_);
  if (!lock) {
    log::Print(Trf("collect: spool lock: {}", lock.error().message()));
    return;
  }
  const std::string pending = Path(kPendingFile);
  // The cap holds back borderline samples only, so priority ones can take the file past it; a
  // max_pending_ below 1 switches it off. Counting under the directory lock keeps other processes
  // that honour it from appending between check and write.
  if (!priority && max_pending_ >= 1 && CountLines(pending) >= static_cast<size_t>(max_pending_)) return;
  if (auto st = fs::AppendLine(pending, line, 0600); !st)
    log::Print(Trf("collect: write: {}", st.error().message()));
}

Result<std::vector<Sample>> Spool::ListPending() const { return ReadSamples(Path(kPendingFile)); }

// A null ids selects everything, while an empty list selects nothing. Unknown IDs are ignored, and
// the result is the number of samples really taken out of the pending file.
Result<size_t> Spool::Move(const std::vector<std::string>* ids, bool approve) {
  MutexLock l(mu_);
  auto lock = DirLock::Take(dir_);
  if (!lock) return Fail(lock.error());
  auto pending = ReadSamples(Path(kPendingFile));
  if (!pending) return Fail(pending.error());
  std::set<std::string> wanted;
  if (ids) wanted.insert(ids->begin(), ids->end());
  std::vector<Sample> selected, rest;
  for (auto& s : *pending) (!ids || wanted.contains(s.ID) ? selected : rest).push_back(std::move(s));
  // Returns before any write, so a call that matches nothing leaves the files untouched.
  if (selected.empty()) return size_t{0};
  if (approve) {
    auto approved = ReadSamples(Path(kApprovedFile));
    if (!approved) return Fail(approved.error());
    approved->insert(approved->end(), selected.begin(), selected.end());
    if (auto st = WriteSamples(Path(kApprovedFile), *approved); !st) return Fail(st.error());
  }
  // Comes after the approved file on purpose: if this write fails, the samples are still pending.
  // For a discard it is the only write, and the selected samples vanish with it.
  if (auto st = WriteSamples(Path(kPendingFile), rest); !st) return Fail(st.error());
  return selected.size();
}

Result<size_t> Spool::Approve(const std::vector<std::string>& ids) { return Move(&ids, true); }
Result<size_t> Spool::ApproveAll() { return Move(nullptr, true); }
Result<size_t> Spool::Discard(const std::vector<std::string>& ids) { return Move(&ids, false); }
Result<size_t> Spool::DiscardAll() { return Move(nullptr, false); }

// Takes neither lock, so the three numbers may stem from slightly different moments.
Counts Spool::Count() const {
  return Counts{CountLines(Path(kPendingFile)), CountLines(Path(kApprovedFile)),
                CountLines(Path(kUploadedFile))};
}

// Changes no file: the samples stay approved until commit runs, so an upload that fails can simply
// be repeated.
Result<Spool::Drain> Spool::DrainApproved(int limit) {
  std::vector<Sample> approved;
  {
    MutexLock l(mu_);
    auto all = ReadSamples(Path(kApprovedFile));
    if (!all) return Fail(all.error());
    approved = std::move(*all);
  }
  if (limit > 0 && approved.size() > static_cast<size_t>(limit)) approved.resize(static_cast<size_t>(limit));
  Drain d;
  // Copied before the next statement moves approved into the callback. The commit thus keeps its
  // own list, whatever the caller does with samples.
  d.samples = approved;
  // Captures this, so the spool must outlive the returned Drain.
  d.commit = [this, drained = std::move(approved)] { return Commit(drained); };
  return d;
}

// Reads the approved file again and removes the drained IDs only, so samples approved during the
// upload stay in it.
Status Spool::Commit(const std::vector<Sample>& drained) {
  if (drained.empty()) return Ok();
  MutexLock l(mu_);
  auto lock = DirLock::Take(dir_);
  if (!lock) return Fail(lock.error());
  std::set<std::string> ids;
  for (const auto& s : drained) ids.insert(s.ID);
  auto approved = ReadSamples(Path(kApprovedFile));
  if (!approved) return Fail(approved.error());
  std::erase_if(*approved, [&](const Sample& s) { return ids.contains(s.ID); });
  auto uploaded = ReadSamples(Path(kUploadedFile));
  if (!uploaded) return Fail(uploaded.error());
  uploaded->insert(uploaded->end(), drained.begin(), drained.end());
  if (auto st = WriteSamples(Path(kUploadedFile), *uploaded); !st) return st;
  return WriteSamples(Path(kApprovedFile), *approved);
}

void Collector::Observe(const Diff& d, const std::string& action, Evaluation e) {
  // Checked on each call, so switching collection on or off takes effect with the next
  // observation.
  if (!enabled_->load()) return;
  // Without a second verdict there can be no disagreement; the action alone decides whether the
  // sample has priority.
  spool_->Observe(Observation{d, action, kSourceLocal, std::move(e), std::nullopt});
}

}  // namespace wm::training
