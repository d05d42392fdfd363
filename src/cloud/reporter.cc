/*
 * Turns audit log entries into backend events and remembers in a cursor file how far they were
 * delivered. SendPending and Heartbeat both read through CollectPending, and both write the cursor
 * only after the backend took the events. They share that one cursor, so what one delivers the
 * other does not send again.
 */
#include "cloud/reporter.h"

#include "core/fs.h"
#include "core/lines.h"
#include "core/strings.h"
#include "telemetry/redact.h"

namespace wm::reporter {

backend::AuditEvent ToEvent(const vault::AuditEntry& e) {
  return backend::AuditEvent{e.Ts,     e.Action,     redact::RedactPath(e.Path), e.Reason, e.Category,
                             e.Danger, e.ThreatLevel};
}

// The cursor counts the entries of the audit log's file it names; after a rotation the rest of
// the older generation is sent before the new file, so no entry is skipped or sent again.
Result<Reporter::Pending> Reporter::CollectPending() const {
  Pending p;
  auto next = fs::ReadLinesAfterCount(vault_->AuditLogPath(), fs::ReadCursorFile(cursor_path_),
                                      [&p](std::string_view line) -> Status {
                                        if (line.find_first_not_of(" \t\r") == std::string_view::npos)
                                          return Ok();
                                        vault::AuditEntry e;
                                        // An unreadable entry is not skipped: the error ends the
                                        // read, and neither caller then sends anything or moves
                                        // the cursor.
                                        if (!vault::ParseAuditEntry(line, &e))
                                          return Fail("vault: audit log: unreadable entry", Errc::kInvalid);
                                        p.events.push_back(ToEvent(e));
                                        return Ok();
                                      });
  if (!next) return Fail(next.error());
  p.next = *next;
  return p;
}

Status Reporter::WriteCursor(const fs::LineCursor& c) const {
  return fs::WriteCursorFile(cursor_path_, c, 0600);
}

Status Reporter::SendPending(const Context& ctx) {
  auto p = CollectPending();
  if (!p) return Fail(p.error());
  if (p->events.empty()) return Ok();
  if (auto st = client_->ReportAudit(ctx, p->events); !st) return st;
  // A kill between the request and this write repeats the batch: with the cursor at 10 and three
  // events accepted, the next pass sends 11 to 13 again.
  return WriteCursor(p->next);
}

Result<backend::HeartbeatResult> Reporter::Heartbeat(const Context& ctx, bool include_events) {
  Pending p;
  if (include_events) {
    auto got = CollectPending();
    if (!got) return Fail(got.error());
    p = std::move(*got);
  }
  auto r = client_->Heartbeat(ctx, p.events);
  if (!r) return Fail(r.error());
  // With no events sent the cursor file is left as it is.
  if (include_events && !p.events.empty()) {
    if (auto st = WriteCursor(p.next); !st) return Fail(st.error());
  }
  return r;
}

}  // namespace wm::reporter
