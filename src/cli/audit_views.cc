// Read-only views of the audit log: status and log. Neither creates a file or directory.
#include <fmt/core.h>
#include <sys/stat.h>

#include <chrono>
#include <map>

#include "cli/commands.h"
#include "cloud/liveness.h"
#include "core/fs.h"
#include "core/i18n.h"
#include "core/timefmt.h"
#include "daemon/product.h"
#include "protect/decisions.h"
#include "protect/hold.h"
#include "protect/vault.h"

namespace wm::cli {

std::string VaultRoot(const env::Dirs& dirs) { return fs::Join(dirs.data, "vault"); }

// Only ENOENT counts as not set up. Any other stat failure, such as a parent directory that may
// not be searched, gives "" because the vault may well exist; errno is read only after stat has
// failed.
std::string NothingSetUp(const env::Dirs& dirs) {
  const std::string root = VaultRoot(dirs);
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 || errno != ENOENT) return "";
  return fmt::format("Noch nichts eingerichtet: kein Vault unter {} (der Daemon lief hier noch nie).\n",
                     root);
}

namespace {

// What the audit log says about the changes judged and the rest.
struct Tally {
  // Count puts each entry into exactly one of the counters after total, so together they add up to
  // total.
  int64_t total = 0, allowed = 0, reverted = 0, renamed = 0, flagged = 0;
  int64_t settled = 0, unjudged = 0, escapes = 0, other = 0;
  vault::AuditEntry last;  // the last decision or settlement
};

// What a quarantine entry did to the file; entries written before that was recorded tell it by
// their threat level (only a high one was taken out of the file).
std::string QuarantineOutcome(const vault::AuditEntry& e) {
  if (!e.Outcome.empty()) return e.Outcome;
  return e.ThreatLevel == "high" ? "reverted" : "flagged";
}

// e is compared first and moved into t.last at the very end; moving it earlier would empty the
// strings the comparisons need. Each decision overwrites the one before, so t.last ends as the
// last one read.
void Count(Tally& t, vault::AuditEntry&& e) {
  ++t.total;
  bool decision = true;
  if (e.Action == "allow") {
    ++t.allowed;
  } else if (e.Action == "revert") {
    ++t.reverted;
  } else if (e.Action == "quarantine_reversible") {
    const std::string o = QuarantineOutcome(e);
    // An outcome that is neither "reverted" nor "renamed" counts as flagged, the same fallback
    // that WhatWasDone uses.
    ++(o == "reverted" ? t.reverted : o == "renamed" ? t.renamed : t.flagged);
  } else if (e.Action.starts_with("decision_")) {
    ++t.settled;
  } else {
    // Entries that end up here leave t.last alone, so the "Last decision" line keeps naming the
    // last judgement or settlement.
    decision = false;
    ++(e.Action == "deferred" || e.Action == "too_large" ? t.unjudged
       : e.Action == "symlink_escape"                    ? t.escapes
                                                         : t.other);
  }
  if (decision) t.last = std::move(e);
}

std::string WhatWasDone(const vault::AuditEntry& e) {
  if (e.Action == "allow") return Tr("allowed");
  if (e.Action == "revert") return Tr("reverted");
  if (e.Action == "quarantine_reversible") {
    const std::string o = QuarantineOutcome(e);
    return o == "reverted" ? Tr("reverted") : o == "renamed" ? Tr("renamed") : Tr("flagged");
  }
  if (e.Action == "decision_applied") return Tr("case settled, the change restored");
  if (e.Action == "decision_discarded") return Tr("case settled, the change discarded");
  if (e.Action == "decision_stale") return Tr("case closed, the file had changed");
  // Count accepts any action that starts with "decision_", so one without a wording here can
  // arrive; it is shown by its raw action word.
  return e.Action;
}

// Goes by the marker's age alone and looks up no process. An unreadable marker gives "unknown"; an
// empty heartbeat, one that does not parse and one at least kStaleAfter old all give "not
// running".
std::string DaemonState(const env::Dirs& dirs) {
  auto m = liveness::Load(fs::Join(dirs.data, "liveness.json"));
  if (!m) return Trf("unknown (liveness marker unreadable: {})", m.error().message());
  if (m->Heartbeat.empty()) return Tr("not running (no liveness marker)");
  auto beat = ParseRFC3339(m->Heartbeat);
  if (beat && std::chrono::system_clock::now() - *beat < liveness::kStaleAfter)
    return Trf("running ({}, last heartbeat {})", m->Version, m->Heartbeat);
  return Trf("not running (last heartbeat {})", m->Heartbeat);
}

std::string EvaluatorState(const env::Dirs& dirs) {
  auto m = liveness::Load(fs::Join(dirs.data, "liveness.json"));
  if (!m || m->Evaluator.empty()) return Tr("not known (the daemon has not said)");
  return m->Evaluator;
}

}  // namespace

Status RunStatus(const Invocation& inv) {
  const std::string root = VaultRoot(inv.dirs);
  Tally t;
  // An unreadable audit log ends the command before anything is printed, whereas an unreadable
  // case store or liveness marker only changes the text of its own line.
  if (auto s = vault::Vault::Existing(root).ForEachAudit([&t](vault::AuditEntry&& e) { Count(t, std::move(e)); });
      !s)
    return Fail(s.error());
  // Stays in place when the case store cannot be read, so that a failure there is not shown as 0
  // open cases.
  std::string open = Tr("unknown (the cases cannot be read)");
  if (auto cases = decisions::Store(fs::Join(root, "decisions.jsonl"))
                       .Latest([](const decisions::Record& r) { return r.Status == "pending"; }, "pending")) {
    open = cases->empty() ? "0" : Trf("{} (see 'wyvernmoat quarantine list')", cases->size());
  }
  const std::string last =
      t.last.Action.empty() ? Tr("none yet") : fmt::format("{} \u2014 {}: {}", t.last.Ts, WhatWasDone(t.last), t.last.Path);
  std::string out = Tr("Wyvernmoat status\n");
  out += Trf("  Daemon:         {}\n", DaemonState(inv.dirs));
  out += Trf("  Evaluator:      {}\n", EvaluatorState(inv.dirs));
  out += Trf("  Last decision:  {}\n", last);
  out += Trf("  Changes:        {} allowed, {} reverted, {} renamed, {} flagged\n", t.allowed, t.reverted,
             t.renamed, t.flagged);
  out += Trf("  Open cases:     {}\n", open);
  out += Trf(
      "  Audit entries:  {} (the changes above, {} settlements, {} not judged, {} symlink escapes, {} other)\n",
      t.total, t.settled, t.unjudged, t.escapes, t.other);
  const std::string server = product::BackendBaseURL(inv.dirs);
  out += Trf("  Server:         {}\n", server.empty() ? std::string(Tr("none")) : server);
  if (auto hold = hold::ReadState(inv.dirs.data)) out += "  " + hold::StatusLine(*hold) + "\n";
  Out(out);
  // Standard output stays the report scripts read; the hint is for the person.
  if (auto none = NothingSetUp(inv.dirs); !none.empty()) Err(none);
  return Ok();
}

Status RunLog(const Invocation& inv) {
  // Printed as it is read, in blocks: the log is never held whole.
  std::string out;
  // Cannot be told from out, which is also empty just after a block has been printed.
  bool any = false;
  auto s = vault::Vault::Existing(VaultRoot(inv.dirs)).ForEachAudit([&](vault::AuditEntry&& e) {
    any = true;
    out += fmt::format("{} [{}] {} \u2014 {}\n", e.Ts.empty() ? "-" : e.Ts, e.Action, e.Path, e.Reason);
    // A block goes out once it holds 65536 bytes or more. The test follows a complete line, so no
    // line is split between blocks.
    if (out.size() >= (size_t{1} << 16)) {
      Out(out);
      out.clear();
    }
  });
  if (!s) {
    // The entries read before the failure are still printed, ahead of the error.
    Out(out);
    return Fail(s.error());
  }
  if (!any) out = Tr("The audit log is empty: no change has been judged yet.\n");
  Out(out);
  if (auto none = NothingSetUp(inv.dirs); !none.empty()) Err(none);
  return Ok();
}

}  // namespace wm::cli
