#pragma once
// Quarantine cases in the append-only "decisions.jsonl": a later line with the same id replaces an
// earlier one. Every line is appended with one write, so the daemon and the command-line tools can
// write at the same time. The open cases that each change is checked against are kept in an index
// that decodes only the lines appended since it last looked, whoever wrote them.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace wm::decisions {

// The metadata of a case (the argument of CreateWithMeta).
struct RecordMeta {
  std::string RedactedDiff;
  std::string ThreatLevel;
  std::string Category;
  std::optional<bool> Grounded;
  std::string EvidenceHash;
  int64_t EvidenceLen = 0;
  std::string ModelVariant;
  int ChunkIndex = 0;
  int ChunkCount = 0;
  // The change was left in the file and only flagged (else it was taken out of the file). Settling
  // follows one rule for both: restore lets the change win, discard lets it lose.
  bool Flagged = false;
  // The evaluator's reasoning, redacted like the diff.
  std::string Reasoning;
};

// One case; the JSON key order is the file's, not the order of these members.
struct Record : RecordMeta {
  std::string ID;
  std::string Ts;
  std::string Path;
  std::string OriginalHash;
  std::string Reason;
  std::optional<double> Danger;
  std::string Status;  // "pending", "superseded", "applied", "discarded", "stale"
  bool Uploaded = false;
  bool Acked = false;
};

// One line of the file, without the line feed.
std::string RecordJSON(const Record& r);

class Store {
 public:
  explicit Store(std::string path, const Clock* clock = &SystemClock());

  const std::string& path() const { return path_; }
  // Latest record per id; a missing file is empty; any undecodable line fails the whole call.
  Result<std::map<std::string, Record>> All() const { return Latest(nullptr); }
  // The latest record of each id whose latest record keep accepts (every id without keep). Reads
  // line by line: memory holds only the records kept.
  // With status set, keep sees only records of that status: lines of another status are not decoded
  // beyond their id and status.
  Result<std::map<std::string, Record>> Latest(const std::function<bool(const Record&)>& keep,
                                               std::string_view status = {}) const;
  // Rewrites the file to the latest record per id, in the order of those lines, and drops the
  // diff and reasoning of superseded cases. Atomic, and safe while other processes append.
  Status Compact() const;
  // A fresh case id.
  static std::string NewID();
  // Supersedes the open case of the same path, then appends a new "pending" case, with the id
  // given (from NewID) or a fresh one.
  Result<Record> CreateWithMeta(const std::string& path, const std::string& original_hash,
                                const std::string& reason, std::optional<double> danger,
                                const RecordMeta& meta, const std::string& id = "") const;
  // Appends a changed copy of the current record; "decision %s unbekannt" for an unknown id.
  Status Update(const std::string& id, const std::function<void(Record&)>& change) const;
  // Whether an open ("pending") case of path holds the content with this hash.
  Result<bool> HasOpen(const std::string& path, const std::string& original_hash) const;

 private:
  struct OpenIndex;
  Status Append(const Record& r) const;
  std::string path_;
  const Clock* clock_;
  // Shared by copies of the store: they read the same file.
  std::shared_ptr<OpenIndex> open_;
};

}  // namespace wm::decisions
