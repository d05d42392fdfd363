#pragma once
// Announcing security events to the people at the machine: the daemon log, the spool that the
// per-user desktop notifier tails, and a notice file beside the affected file.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/lines.h"
#include "core/mutex.h"
#include "protect/enforcer.h"
#include "protect/safeio.h"

namespace wm::policy {
struct NotificationsConfig;
}

namespace wm::notify {

using enforcer::Event;
using enforcer::Notifier;

// The JSON line of the spool (without line feed): "danger", "caseId" and "contact" left out when
// absent or empty.
std::string EventJSON(const Event& e);
// Parses one spool line; fails unless it is a JSON object whose known keys have their types.
Result<Event> ParseEvent(std::string_view line);

// The danger with two decimals, rounded half up, "1.00" at most.
std::string DangerText(double danger);

// One line in the daemon log. Never fails.
class LogNotifier : public Notifier {
 public:
  Status Notify(const Event& e) override;
};

// Appends the event to the spool file (one write per line, file 0644, directory 0700).
class Spool : public Notifier {
 public:
  // A non-empty contact replaces the event's.
  Spool(std::string path, std::string contact) : path_(std::move(path)), contact_(std::move(contact)) {}
  Status Notify(const Event& e) override;

 private:
  const std::string path_;
  const std::string contact_;
};

// The notice file name; the watcher, the pipeline and the sweeper skip files of this name.
inline constexpr const char* kNoticeFile = "WYVERNMOAT-NOTICE.md";
// Entries the notice file keeps.
inline constexpr size_t kNoticeEntries = 30;

// Rewrites "WYVERNMOAT-NOTICE.md" in the directory of the event's file, below the file's pinned
// protected root (never following a link out of it). The file is rebuilt from the last
// kNoticeEntries entries the daemon keeps for it in entries_dir (one file per notice, named by
// the notice path's vault key); nothing is taken over from the file on disk, which anyone who can
// write the directory can edit. A file that no root holds gets no notice.
class AgentNotice : public Notifier {
 public:
  AgentNotice(bool disabled, std::string contact, safeio::Resolver resolve, std::string entries_dir)
      : disabled_(disabled),
        contact_(std::move(contact)),
        resolve_(std::move(resolve)),
        entries_dir_(std::move(entries_dir)) {}
  Status Notify(const Event& e) override;

 private:
  const bool disabled_;
  const std::string contact_;
  const safeio::Resolver resolve_;
  const std::string entries_dir_;
  Mutex mu_;  // serialises the read-change-write of an entries file and its notice
};

// The directory of the kept notice entries: "notices" in the spool's directory.
std::string NoticeEntriesDir(const std::string& spool_path);
// The entry of a case in the notice beside file says that the case was settled (how: outcome, an
// action such as "decision_applied") instead of asking for a review. A notice without it is left
// as it is.
Status MarkCaseSettled(const safeio::Pinned& file, const std::string& entries_dir, const std::string& case_id,
                       const std::string& outcome);

// Fans one event out to each member in order; a member's error is logged and the rest still run.
// Always succeeds.
class Multi : public Notifier {
 public:
  explicit Multi(std::vector<std::shared_ptr<Notifier>> members) : members_(std::move(members)) {}
  Status Notify(const Event& e) override;

 private:
  const std::vector<std::shared_ptr<Notifier>> members_;  // null members are skipped
};

// Forwards to a target that can be replaced at run time. Delivery runs outside the lock.
class SwappableNotifier : public Notifier {
 public:
  void Set(std::shared_ptr<Notifier> target);
  Status Notify(const Event& e) override;

 private:
  Mutex mu_;
  std::shared_ptr<Notifier> target_ WM_GUARDED_BY(mu_);  // may be null
};

// The daemon's chain for one configuration: the log, then the spool unless desktop toasts are off,
// then the agent notice (disabled when the configuration turns it off or no_agent_notice is set).
// resolve: the round's pinned roots. The notice entries are kept beside the spool.
std::shared_ptr<Notifier> BuildChain(const policy::NotificationsConfig& cfg, const std::string& spool_path,
                                     safeio::Resolver resolve, bool no_agent_notice);

// The spool moves to "spool.jsonl.1" when the next event would take it past this size.
inline constexpr int64_t kSpoolMax = int64_t{1} << 20;

struct SpoolBatch {
  std::vector<Event> events;
  fs::LineCursor cursor;  // just past the last complete line read
  int64_t offset = 0;     // cursor.offset
};

// The events after the cursor, in file order, across the spool's rotation. A spool shorter than
// the cursor is read from its start; a last line without its line feed is left for the next call;
// lines that are no event are skipped. A missing spool yields nothing and the same cursor.
Result<SpoolBatch> ReadSpool(const std::string& path, const fs::LineCursor& from);
// A bare offset into the current spool file.
Result<SpoolBatch> ReadSpool(const std::string& path, int64_t offset);

}  // namespace wm::notify
