#include "cloud/decisionsync.h"

#include "core/quote.h"
#include "core/timefmt.h"
#include "core/log.h"
#include "protect/settle.h"
#include "telemetry/redact.h"

namespace wm::decisionsync {
namespace {

using decisions::Record;

constexpr char kApplied[] = "applied";
constexpr char kStale[] = "stale";
constexpr char kDiscarded[] = "discarded";
constexpr char kChangedReason[] = "file changed since quarantine \u2014 nothing overwritten";
constexpr char kAppliedReason[] = "vom Admin freigegeben, Inhalt angewendet";
constexpr char kDiscardedReason[] = "discarded by admin, quarantine deleted";

bool Resolved(const std::string& status) {
  return status == kApplied || status == kStale || status == kDiscarded;
}

backend::QuarantineReport ReportOf(const Record& r) {
  backend::QuarantineReport q;
  q.ID = r.ID;
  q.TS = r.Ts;
  q.Path = redact::RedactPath(r.Path);
  q.Reason = r.Reason;
  q.Danger = r.Danger;
  q.RedactedDiff = r.RedactedDiff;
  q.OriginalHash = r.OriginalHash;
  q.ThreatLevel = r.ThreatLevel;
  q.Category = r.Category;
  q.Grounded = r.Grounded;
  q.EvidenceHash = r.EvidenceHash;
  q.EvidenceLen = r.EvidenceLen;
  q.ModelVariant = r.ModelVariant;
  q.ChunkIndex = r.ChunkIndex;
  q.ChunkCount = r.ChunkCount;
  return q;
}

// The case's file could not be reached or read: nothing is written and the case is stale.
std::string Unreadable(const Record& r, const Error& e) {
  log::Printf("wyvernmoat decisionsync: {} lesen: {}", r.Path, e.message());
  return kStale;
}

}  // namespace

Syncer::Syncer(backend::Client* client, const vault::Vault* v, const decisions::Store* store, Executor exec,
               std::shared_ptr<enforcer::Notifier> notifier, const Clock* clock)
    : client_(client),
      vault_(v),
      store_(store),
      exec_(std::move(exec)),
      notifier_(std::move(notifier)),
      clock_(clock) {}

Status Syncer::Sync(const Context& ctx) {
  auto all = store_->All();
  if (!all) return Fail(all.error());
  UploadPending(ctx, *all);
  return ApplyResolved(ctx, *all);
}

void Syncer::UploadPending(const Context& ctx, const std::map<std::string, Record>& all) {
  for (const auto& [id, r] : all) {
    if (ctx.Done()) return;
    if (r.Status != "pending" || r.Uploaded) continue;
    if (auto s = client_->ReportQuarantine(ctx, ReportOf(r)); !s) {
      log::Printf("wyvernmoat decisionsync: Upload {} fehlgeschlagen (Retry folgt): {}", id,
                  s.error().message());
      continue;
    }
    if (auto s = store_->Update(id, [](Record& c) { c.Uploaded = true; }); !s)
      log::Printf("wyvernmoat decisionsync: Uploaded-Flag {}: {}", id, s.error().message());
  }
}

Status Syncer::ApplyResolved(const Context& ctx, std::map<std::string, Record>& all) {
  bool needed = false;
  for (const auto& [id, r] : all)
    if (r.Status == "pending" || (Resolved(r.Status) && !r.Acked)) needed = true;
  if (!needed) return Ok();
  auto decided = client_->GetDecisions(ctx);
  if (!decided) return Fail(decided.error());
  for (const auto& d : *decided) {
    if (ctx.Done()) return Ok();
    auto it = all.find(d.ID);
    Record* r = it == all.end() ? nullptr : &it->second;
    std::string outcome;
    if (!r) {
      outcome = kStale;
    } else if (Resolved(r->Status)) {
      outcome = r->Status;  // acknowledged again, never carried out twice
    } else if (r->Status != "pending") {
      outcome = kStale;
    } else if (d.Status == "approved" || d.Status == "discarded") {
      outcome = Carry(ctx, *r, d.Status);
      if (outcome.empty()) return Ok();
    } else {
      log::Printf("wyvernmoat decisionsync: unbekannter Status {} für {}", Quote(d.Status), r->ID);
      continue;
    }
    if (r && !r->Acked) {
      if (auto s = store_->Update(r->ID, [&](Record& c) { c.Status = outcome; }); !s)
        log::Printf("wyvernmoat decisionsync: Status-Update {}: {}", r->ID, s.error().message());
      // A reply that names the case twice gets the same outcome twice.
      r->Status = outcome;
    }
    if (auto s = client_->AckDecision(ctx, d.ID, outcome); !s) {
      log::Printf("wyvernmoat decisionsync: Ack {} fehlgeschlagen (Retry folgt): {}", d.ID,
                  s.error().message());
      continue;
    }
    if (r) {
      if (auto s = store_->Update(r->ID,
                                  [&](Record& c) {
                                    c.Status = outcome;
                                    c.Acked = true;
                                  });
          !s)
        log::Printf("wyvernmoat decisionsync: Ack-Flag {}: {}", r->ID, s.error().message());
      r->Acked = true;
    }
  }
  return Ok();
}

std::string Syncer::Carry(const Context& ctx, const Record& r, const std::string& status) {
  std::string outcome;
  const bool ran = exec_(ctx, [&](const safeio::Resolver& pin) {
    // The quarantine command may have settled the case since the pass read the store: its outcome
    // stands, and the file is not touched again.
    if (auto now = store_->All(); now) {
      auto it = now->find(r.ID);
      if (it != now->end() && it->second.Status != "pending") {
        outcome = Resolved(it->second.Status) ? it->second.Status : kStale;
        return;
      }
    }
    outcome = status == "approved" ? Approve(pin, r) : Discard(pin, r);
  });
  return ran ? outcome : std::string();
}

// The approved change wins. A reverted change goes back into the file; a flagged one is in the file
// already and becomes the trusted state. Every write goes through the round's pinned root, and a
// path that no root of the round holds is refused.
std::string Syncer::Approve(const safeio::Resolver& pin, const Record& r) {
  auto f = pin(r.Path);
  if (!f) return Unreadable(r, f.error());
  auto cur = settle::Current(*f);
  if (!cur) return Unreadable(r, cur.error());
  if (!settle::Unchanged(r, *cur)) {
    Report(r, kStale, kChangedReason);
    return kStale;
  }
  if (r.Flagged) {
    if (auto s = vault_->Snapshot(r.Path, *cur); !s) {
      log::Printf("wyvernmoat decisionsync: Snapshot {}: {}", r.Path, s.error().message());
      return kStale;
    }
  } else {
    auto blob = vault_->QuarantinedCaseContent(r.ID, r.Path);
    if (!blob || !blob->found) {
      log::Printf("wyvernmoat decisionsync: Quarantäne {} fehlt: {}", r.Path,
                  blob ? std::string("<nil>") : blob.error().message());
      return kStale;
    }
    auto before = vault_->CleanContent(r.Path);
    const std::string restored = settle::Restorable(blob->value);
    // The snapshot goes first: a restart between the two writes finds the case still open and the
    // file still unchanged, and carries the decision out again.
    if (auto s = vault_->Snapshot(r.Path, restored); !s) {
      log::Printf("wyvernmoat decisionsync: Snapshot {}: {}", r.Path, s.error().message());
      return kStale;
    }
    if (auto s = settle::WriteRestored(*f, restored); !s) {
      log::Printf("wyvernmoat decisionsync: Schreiben {}: {}", r.Path, s.error().message());
      // The file keeps its trusted content, so the snapshot must too.
      if (before && before->found) (void)vault_->Snapshot(r.Path, before->value);
      return kStale;
    }
  }
  ClearBlobs(r);
  if (!r.Flagged) {
    if (auto s = safeio::Remove(settle::Infection(*f)); !s && !s.error().IsNotFound())
      log::Printf("wyvernmoat decisionsync: {}{} räumen: {}", r.Path, enforcer::kInfectionSuffix,
                  s.error().message());
  }
  Report(r, kApplied, kAppliedReason);
  return kApplied;
}

// The discarded change loses. A reverted change is out of the file already and only its copy goes,
// wherever its path lies now: nothing is written to the file. A flagged one is taken out of the file
// first, unless the file changed since or no root of the round holds it.
std::string Syncer::Discard(const safeio::Resolver& pin, const Record& r) {
  if (r.Flagged) {
    auto f = pin(r.Path);
    if (!f) return Unreadable(r, f.error());
    auto cur = settle::Current(*f);
    if (!cur) return Unreadable(r, cur.error());
    if (!settle::Unchanged(r, *cur)) {
      Report(r, kStale, kChangedReason);
      return kStale;
    }
    if (auto done = settle::RevertFlagged(*vault_, *f, r, *cur, *clock_); !done) {
      log::Printf("wyvernmoat decisionsync: Schreiben {}: {}", r.Path, done.error().message());
      return kStale;
    }
  }
  ClearBlobs(r);
  Report(r, kDiscarded, kDiscardedReason);
  return kDiscarded;
}

void Syncer::ClearBlobs(const Record& r) {
  if (auto s = settle::ClearBlobs(*vault_, r); !s)
    log::Printf("wyvernmoat decisionsync: Quarantäne-Blob {} räumen: {}", r.ID, s.error().message());
}

void Syncer::Report(const Record& r, const std::string& outcome, const std::string& reason) {
  vault::AuditEntry e;
  e.Ts = FormatRFC3339UTC(clock_->Now());
  e.Action = "decision_" + outcome;
  e.Path = r.Path;
  e.Reason = reason;
  if (auto s = vault_->AppendAudit(e); !s)
    log::Printf("wyvernmoat decisionsync: Audit: {}", s.error().message());
  if (!notifier_) return;
  enforcer::Event ev;
  ev.Ts = e.Ts;
  ev.Action = e.Action;
  ev.Path = r.Path;
  ev.Reason = reason;
  ev.CaseID = r.ID;
  (void)notifier_->Notify(ev);
}

}  // namespace wm::decisionsync
