#pragma once
// Audit reporter: forwards the vault's audit log to the backend entry by entry, at least once and
// in order, behind the cursor "report.cursor" (the number of entries of the current audit log file
// delivered; the file's identity is kept in "report.cursor.file", so that a rotated log is read on
// where it was left); it also builds the private heartbeat.

#include <string>
#include <vector>

#include "cloud/backend.h"
#include "core/context.h"
#include "core/error.h"
#include "core/lines.h"
#include "protect/vault.h"

namespace wm::reporter {

// The event sent for an audit entry: the path with its user names redacted, no evidence, agent or
// application id.
backend::AuditEvent ToEvent(const vault::AuditEntry& e);

class Reporter {
 public:
  Reporter(backend::Client* client, const vault::Vault* v, std::string cursor_path)
      : client_(client), vault_(v), cursor_path_(std::move(cursor_path)) {}

  // Sends every entry behind the cursor in one request; the cursor moves only after the backend
  // accepted them.
  Status SendPending(const Context& ctx);
  // The private heartbeat; with include_events the pending entries ride along (and the cursor
  // moves on success), otherwise the event list is empty.
  Result<backend::HeartbeatResult> Heartbeat(const Context& ctx, bool include_events);

 private:
  struct Pending {
    std::vector<backend::AuditEvent> events;
    fs::LineCursor next;  // after the last of events
  };
  Result<Pending> CollectPending() const;
  Status WriteCursor(const fs::LineCursor& c) const;

  backend::Client* client_;
  const vault::Vault* vault_;
  const std::string cursor_path_;
};

}  // namespace wm::reporter
