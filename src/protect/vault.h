#pragma once
// The daemon's trusted store: snapshots, quarantined content, the audit log and the verdict cache.
// REQUIRES: no locks are taken; concurrent appenders rely on one write per line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace wm::vault {

struct AuditEntry {
  std::string Ts;
  std::string Action;
  std::string Path;
  std::string Reason;
  std::optional<double> Danger;
  std::string AppId;
  std::string Agent;
  std::string Category;
  std::string ThreatLevel;
  std::string Evidence;
  std::optional<bool> Grounded;
  // What a quarantine did to the file: "reverted" (trusted state written back), "renamed" (a new
  // file renamed away) or "flagged" (the change left in place). Empty for other actions.
  std::string Outcome;
};

// One audit-log line (without the line feed), keys in order, "<>&" escaped.
std::string AuditEntryJSON(const AuditEntry& e);
// Reads one audit-log object; false when it is not a JSON object.
bool ParseAuditEntry(std::string_view json_text, AuditEntry* out);

struct Verdict {
  std::string Ts;
  std::string ContentSHA;
  std::string ModelID;
  std::string Outcome;  // "baselined", "quarantined", "uncertain", "deferred"
  std::string Reason;
  int Attempts = 0;
  std::string RetryAfter;
};

// The vault key of a text: SHA-256 of its bytes, 64 lower-case hex digits.
std::string Key(std::string_view text);
std::string ContentSHA(std::string_view content);
// 15 min doubled per attempt beyond the first, capped at 6 h.
std::chrono::seconds DeferRetryDelay(int attempts);

// "audit.log" moves to "audit.log.1" when the next line would take it past this size.
inline constexpr int64_t kAuditLogMax = int64_t{10} << 20;

using AuditHook = std::function<void(const AuditEntry&)>;

template <class T>
struct Found {
  T value{};
  bool found = false;
};

class Vault {
 public:
  // Creates the root, "snapshots" and "quarantine" (0700).
  static Result<Vault> Open(const std::string& root, const Clock* clock = &SystemClock());
  // Creates nothing, for commands that must not change the machine: reads of a missing vault find
  // nothing, and a write into a missing directory fails.
  static Vault Existing(const std::string& root, const Clock* clock = &SystemClock()) {
    return Vault(root, clock);
  }

  const std::string& root() const { return root_; }
  void SetAuditHook(AuditHook hook) { hook_ = std::move(hook); }

  Status Snapshot(const std::string& path, std::string_view content) const;
  Result<Found<std::string>> CleanContent(const std::string& path) const;

  Status Quarantine(const std::string& path, std::string_view content) const;
  Result<Found<std::string>> QuarantinedContent(const std::string& path) const;
  Status RemoveQuarantine(const std::string& path) const;
  Status QuarantineCase(const std::string& case_id, std::string_view content) const;
  Result<Found<std::string>> QuarantinedCaseContent(const std::string& case_id,
                                                    const std::string& path) const;
  Status RemoveQuarantineCase(const std::string& case_id, const std::string& path, bool also_path_blob) const;

  Status AppendAudit(const AuditEntry& e) const;
  Status Audit(std::string action, std::string path, std::string reason) const;
  // The audit log in the order of its lines, the rotated generation first; a damaged line fails
  // the whole call.
  Result<std::vector<AuditEntry>> AuditEntries() const;
  // The same, one entry at a time, without holding the log in memory.
  Status ForEachAudit(const std::function<void(AuditEntry&&)>& fn) const;
  // The number of audit entries per action, as AuditEntries would give them (and failing where it
  // fails), without decoding every entry.
  struct ActionCounts {
    int64_t total = 0;
    std::map<std::string, int64_t> by_action;
  };
  Result<ActionCounts> CountAuditActions() const;

  Result<Found<Verdict>> LookupVerdict(const std::string& path) const;
  Status RecordVerdict(const std::string& path, Verdict v) const;
  Status RecordJudged(const std::string& path, std::string content_sha, std::string model_id,
                      std::string outcome, std::string reason) const;
  Status RecordDeferred(const std::string& path, std::string content_sha, std::string model_id,
                        std::string reason) const;
  bool AlreadyJudged(const std::string& path, std::string_view content_sha, std::string_view model_id) const;

  // True until the installation's first sweep pass is over: the vault holds no snapshot and was
  // never marked. What that pass finds is the user's existing state and is trusted unjudged; a
  // pass cut short leaves snapshots behind, so the rest of it is judged at the next start.
  bool FirstSightPending() const;
  Status MarkFirstSightDone() const;

  std::string AuditLogPath() const;
  std::string DecisionsPath() const;
  std::string SnapshotPath(const std::string& path) const;
  std::string SnapshotsDir() const;
  // How many snapshots this process has written through this vault or its copies.
  uint64_t SnapshotWrites() const { return snapshot_writes_->load(std::memory_order_acquire); }

 private:
  Vault(std::string root, const Clock* clock) : root_(std::move(root)), clock_(clock) {}
  std::string root_;
  const Clock* clock_;
  std::shared_ptr<std::atomic<uint64_t>> snapshot_writes_ = std::make_shared<std::atomic<uint64_t>>(0);
  AuditHook hook_;
};

}  // namespace wm::vault
