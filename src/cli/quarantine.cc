// The local settlement of quarantine cases: list, show, restore, discard.
#include <fmt/core.h>

#include <algorithm>

#include "cli/commands.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/i18n.h"
#include "core/quote.h"
#include "core/sha256.h"
#include "daemon/daemon.h"
#include "protect/decisions.h"
#include "protect/enforcer.h"
#include "protect/safeio.h"
#include "protect/settle.h"
#include "protect/vault.h"
#include "telemetry/notify.h"

namespace wm::cli {
namespace {

using decisions::Record;

struct State {
  vault::Vault vault;
  decisions::Store store;
  env::Dirs dirs;
};

// Creates nothing: a case exists only in a vault the daemon made, and list and show only read.
State OpenState(const env::Dirs& dirs) {
  const std::string root = VaultRoot(dirs);
  return State{vault::Vault::Existing(root), decisions::Store(fs::Join(root, "decisions.jsonl")), dirs};
}

// The case's file below its protected root, opened now without following links; a path that no
// configured root holds is refused: a record names a path, and nothing below a root that a user
// can move must decide where root writes.
Result<safeio::Pinned> PinCase(const State& st, const Record& r) {
  auto roots = daemon::ConfiguredRoots(st.dirs);
  if (!roots) return Fail(roots.error());
  return safeio::RootSet(*roots).Resolve(r.Path);
}

Result<Record> LookupCase(const decisions::Store& store, const std::string& arg) {
  // Only the ids the argument can name are kept while the store streams by.
  auto all = store.Latest([&arg](const Record& r) { return r.ID.starts_with(arg); });
  if (!all) return Fail(all.error());
  if (auto it = all->find(arg); it != all->end()) return it->second;
  std::vector<const Record*> hits;
  for (auto& [id, r] : *all)
    if (id.starts_with(arg)) hits.push_back(&r);
  if (hits.empty()) return Fail("kein Quarantäne-Fall " + Quote(arg));
  if (hits.size() > 1) return Fail("id-Präfix " + Quote(arg) + " ist mehrdeutig");
  return *hits[0];
}

std::string Danger(const std::optional<double>& d) { return d ? fmt::format("{:.2f}", *d) : "-"; }

// Stale and superseded cases were closed by what happened to their file, not by anyone's
// decision; their copies stay in the vault until they are discarded.
bool ClosedByItself(const std::string& status) { return status == "stale" || status == "superseded"; }

std::string WhyClosed(const Record& r) {
  if (r.Status == "stale") return Tr("the file changed after the case was opened; its new content is judged anew");
  return Tr("a later change to the same file opened a newer case");
}

Status List(const State& st, const env::Dirs& dirs) {
  auto all = st.store.Latest(
      [](const Record& r) { return r.Status == "pending" || ClosedByItself(r.Status); });
  if (!all) return Fail(all.error());
  std::vector<Record> open, closed;
  for (auto& [id, r] : *all) {
    if (r.Status == "pending") {
      open.push_back(std::move(r));
    } else if (auto copy = st.vault.QuarantinedCaseContent(r.ID, ""); copy && copy->found) {
      closed.push_back(std::move(r));
    }
  }
  const auto newest_first = [](const Record& a, const Record& b) { return a.Ts > b.Ts; };
  std::sort(open.begin(), open.end(), newest_first);
  std::sort(closed.begin(), closed.end(), newest_first);
  std::string out;
  if (open.empty()) {
    out = Tr("No open quarantine cases.\n");
  } else {
    out = TrNf("{} open quarantine case:\n", "{} open quarantine cases:\n", open.size(), open.size());
    for (auto& r : open) {
      out += fmt::format("  {}  [danger={} threat={}]  {}\n", r.ID, Danger(r.Danger),
                         r.ThreatLevel.empty() ? "-" : r.ThreatLevel, r.Path);
    }
  }
  if (!closed.empty()) {
    out += Tr("\nClosed without a decision (their quarantined copies stay until discarded):\n");
    for (auto& r : closed) out += fmt::format("  {}  {:<10}  {} \u2014 {}\n", r.ID, r.Status, r.Path, WhyClosed(r));
  }
  if (!open.empty())
    out += Tr("\n'wyvernmoat quarantine show|restore|discard <id>' settles an open case.\n");
  if (!closed.empty())
    out += Tr("'wyvernmoat quarantine discard <id>' removes the copy of a case closed without a decision.\n");
  if (open.empty() && closed.empty()) out += NothingSetUp(dirs);
  Out(out);
  return Ok();
}

Status Show(const State& st, const std::string& arg) {
  auto rec = LookupCase(st.store, arg);
  if (!rec) return Fail(rec.error());
  std::string out = fmt::format("Fall {}\n  Pfad:    {}\n  Status:  {}\n  Zeit:    {}\n", rec->ID, rec->Path,
                                rec->Status, rec->Ts);
  if (rec->Danger) out += fmt::format("  Danger:  {:.2f}\n", *rec->Danger);
  out += fmt::format("  Grund:   {}\n", rec->Reason);
  auto blob = st.vault.QuarantinedCaseContent(rec->ID, rec->Path);
  if (!blob) return Fail(blob.error());
  if (blob->found) {
    out += fmt::format("\n--- quarantänierter Inhalt ({} Bytes) ---\n", blob->value.size());
    out += blob->value;
    out += '\n';
  } else {
    out += "\n(kein quarantänierter Inhalt mehr vorhanden)\n";
  }
  // What the change added and why it was stopped: the part a reviewer needs first.
  out += "\n--- Änderung (hinzugefügte Zeilen, geschwärzt) ---\n";
  if (rec->RedactedDiff.empty()) {
    out += "(kein Diff gespeichert)\n";
  } else {
    out += rec->RedactedDiff;
    if (!rec->RedactedDiff.ends_with('\n')) out += '\n';
  }
  out += "--- Bewertung ---\n";
  out += fmt::format("  Ausgang:    {}\n", rec->Flagged ? "markiert, Änderung in der Datei belassen"
                                                        : "zurückgesetzt, Änderung aus der Datei genommen");
  out += fmt::format("  Kategorie:  {}\n", rec->Category.empty() ? "-" : rec->Category);
  out += fmt::format("  Begründung: {}\n", rec->Reasoning.empty() ? "-" : rec->Reasoning);
  Out(out);
  return Ok();
}

// Why a case cannot be restored or discarded any more, and what still can be done with it.
Status NotOpen(const Record& r) {
  if (ClosedByItself(r.Status))
    return Fail(Trf("case {} was closed without a decision ({}: {}); nothing was written. 'wyvernmoat "
                    "quarantine discard {}' removes its quarantined copy",
                    r.ID, r.Status, WhyClosed(r), r.ID));
  return Fail(Trf("case {} is already settled ({})", r.ID, r.Status));
}

// Removes the case blob, and the path-keyed one when the case never had its own; warns only.
void ClearBlob(const State& st, const Record& r) {
  if (auto s = settle::ClearBlobs(st.vault, r); !s) {
    Out(fmt::format("Warnung: Quarantäne-Blob {} nicht geräumt: {}\n", r.ID, s.error().message()));
  }
}

// The notice beside the case's file stops asking for a review of a settled case.
void MarkNotice(const State& st, const Record& rec, const char* action) {
  auto file = PinCase(st, rec);
  if (!file) return;
  if (auto s = notify::MarkCaseSettled(*file, fs::Join(fs::Join(st.dirs.data, "notify"), "notices"), rec.ID, action);
      !s)
    Err(Trf("Warning: the notice beside {} was not updated: {}\n", rec.Path, s.error().message()));
}

// The stale test before any write: returns what is on disk now (a missing file is empty) when it
// is still what the case recorded. Otherwise the case becomes "stale", the file is left alone and
// the error says in one line what the user can do.
Result<std::string> Unchanged(const State& st, const Record& rec, const safeio::Pinned& file,
                              std::string_view verb) {
  auto current = settle::Current(file);
  if (!current) return Fail(Error::Wrap("aktuellen Stand lesen", current.error()));
  if (settle::Unchanged(rec, *current)) return current;
  if (auto s = st.store.Update(rec.ID, [](Record& r) { r.Status = "stale"; }); !s) return Fail(s.error());
  (void)st.vault.Audit("decision_stale", rec.Path,
                       fmt::format("{} abgelehnt: Datei seit Quarantäne verändert", verb));
  MarkNotice(st, rec, "decision_stale");
  return Fail(Trf(
      "{} changed since the case was opened: nothing was overwritten, and the case is closed as stale "
      "(the daemon judges the file's new content). 'wyvernmoat quarantine discard {}' removes the "
      "quarantined copy",
      rec.Path, rec.ID));
}

// Closes the case with its audit line and drops its copy.
Status Settle(const State& st, const Record& rec, const char* status, const char* action,
              const char* reason) {
  ClearBlob(st, rec);
  if (auto s = st.store.Update(rec.ID, [status](Record& r) { r.Status = status; }); !s) return s;
  (void)st.vault.Audit(action, rec.Path, reason);
  MarkNotice(st, rec, action);
  return Ok();
}

constexpr char kRestored[] = "lokal wiederhergestellt (wyvernmoat quarantine restore)";
constexpr char kDiscarded[] = "lokal verworfen (wyvernmoat quarantine discard)";

// A reverted change wins: the quarantined content goes back into the file.
Status RestoreReverted(const State& st, const Record& rec) {
  auto blob = st.vault.QuarantinedCaseContent(rec.ID, rec.Path);
  if (!blob) return Fail(blob.error());
  if (!blob->found) return Fail("kein quarantänierter Inhalt für " + rec.Path);
  auto file = PinCase(st, rec);
  if (!file) return Fail(file.error());
  if (auto cur = Unchanged(st, rec, *file, "restore"); !cur) return Fail(cur.error());
  const std::string restored = settle::Restorable(blob->value);
  // The snapshot goes first: a running daemon then sees the restored file as its trusted state.
  if (auto s = st.vault.Snapshot(rec.Path, restored); !s) return s;
  if (auto s = settle::WriteRestored(*file, restored); !s) return s;
  if (auto s = safeio::Remove(settle::Infection(*file)); !s && !s.error().IsNotFound()) {
    Out(fmt::format("Warnung: {}{} nicht geräumt: {}\n", rec.Path, enforcer::kInfectionSuffix,
                    s.error().message()));
  }
  if (auto s = Settle(st, rec, "applied", "decision_applied", kRestored); !s) return s;
  Out(fmt::format("Fall {} wiederhergestellt: {}\n", rec.ID, rec.Path));
  return Ok();
}

// A flagged change wins: the file stays, and what it holds becomes the trusted snapshot.
Status RestoreFlagged(const State& st, const Record& rec) {
  auto file = PinCase(st, rec);
  if (!file) return Fail(file.error());
  auto cur = Unchanged(st, rec, *file, "restore");
  if (!cur) return Fail(cur.error());
  if (auto s = st.vault.Snapshot(rec.Path, *cur); !s) return s;
  if (auto s = Settle(st, rec, "applied", "decision_applied", kRestored); !s) return s;
  Out(fmt::format("Fall {} übernommen (die Änderung ist jetzt der vertrauenswürdige Stand): {}\n", rec.ID,
                  rec.Path));
  return Ok();
}

// A flagged change loses: the trusted snapshot goes back into the file. A file that had none was
// new; it is neutralised the way the daemon does it, renamed with its bytes kept.
Status DiscardFlagged(const State& st, const Record& rec) {
  auto file = PinCase(st, rec);
  if (!file) return Fail(file.error());
  auto cur = Unchanged(st, rec, *file, "discard");
  if (!cur) return Fail(cur.error());
  auto done = settle::RevertFlagged(st.vault, *file, rec, *cur, SystemClock());
  if (!done) return Fail(done.error());
  if (auto s = Settle(st, rec, "discarded", "decision_discarded", kDiscarded); !s) return s;
  Out(fmt::format("Fall {} verworfen ({}): {}\n", rec.ID, *done, rec.Path));
  return Ok();
}

Status Restore(const State& st, const std::string& arg) {
  auto rec = LookupCase(st.store, arg);
  if (!rec) return Fail(rec.error());
  if (rec->Status != "pending") return NotOpen(*rec);
  return rec->Flagged ? RestoreFlagged(st, *rec) : RestoreReverted(st, *rec);
}

Status Discard(const State& st, const std::string& arg) {
  auto rec = LookupCase(st.store, arg);
  if (!rec) return Fail(rec.error());
  // A case closed without a decision only loses its copy: its file is judged by the daemon anew.
  const bool closed = ClosedByItself(rec->Status);
  if (rec->Status != "pending" && !closed) return NotOpen(*rec);
  if (rec->Flagged && !closed) return DiscardFlagged(st, *rec);
  if (auto s = Settle(st, *rec, "discarded", "decision_discarded", kDiscarded); !s) return s;
  Out(fmt::format("Fall {} verworfen (Quarantäne gelöscht): {}\n", rec->ID, rec->Path));
  return Ok();
}

}  // namespace

Status RunQuarantine(const Invocation& inv) {
  std::string sub = inv.args.empty() ? "list" : inv.args[0];
  if (sub != "list" && sub != "show" && sub != "restore" && sub != "discard")
    return Fail(UsageError(Trf("unknown subcommand {} (list|show|restore|discard)", Quote(sub))));
  if (sub != "list" && inv.args.size() < 2) return Fail("usage: wyvernmoat quarantine " + sub + " <id>");
  const size_t takes = sub == "list" ? 1 : 2;
  if (inv.args.size() > takes) return Fail(UsageError(Trf("unexpected argument {}", Quote(inv.args[takes]))));
  const State st = OpenState(inv.dirs);
  if (sub == "list") return List(st, inv.dirs);
  const std::string& id = inv.args[1];
  if (sub == "show") return Show(st, id);
  if (sub == "restore") return Restore(st, id);
  return Discard(st, id);
}

}  // namespace wm::cli
