// The local settlement of quarantine cases: list, show, restore, discard.
#include <fmt/core.h>

#include <algorithm>

#include "cli/commands.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/quote.h"
#include "core/sha256.h"
#include "daemon/daemon.h"
#include "protect/decisions.h"
#include "protect/enforcer.h"
#include "protect/safeio.h"
#include "protect/settle.h"
#include "protect/vault.h"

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

Status List(const State& st, const env::Dirs& dirs) {
  auto all = st.store.Latest([](const Record& r) { return r.Status == "pending"; }, "pending");
  if (!all) return Fail(all.error());
  std::vector<Record> open;
  for (auto& [id, r] : *all) open.push_back(std::move(r));
  std::sort(open.begin(), open.end(), [](const Record& a, const Record& b) { return a.Ts > b.Ts; });
  if (open.empty()) {
    Out("Keine offenen Quarantäne-Fälle.\n" + NothingSetUp(dirs));
    return Ok();
  }
  std::string out = fmt::format("Offene Quarantäne-Fälle: {}\n", open.size());
  for (auto& r : open) {
    out += fmt::format("  {}  [danger={} threat={}]  {}\n", r.ID, Danger(r.Danger),
                       r.ThreatLevel.empty() ? "-" : r.ThreatLevel, r.Path);
  }
  out += "\n'wyvernmoat quarantine show|restore|discard <id>' zum Auflösen.\n";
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

Status NotOpen(const Record& r) {
  return Fail("Fall " + r.ID + " ist nicht offen (Status " + r.Status + ")");
}

// Removes the case blob, and the path-keyed one when the case never had its own; warns only.
void ClearBlob(const State& st, const Record& r) {
  if (auto s = settle::ClearBlobs(st.vault, r); !s) {
    Out(fmt::format("Warnung: Quarantäne-Blob {} nicht geräumt: {}\n", r.ID, s.error().message()));
  }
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
  return Fail(fmt::format(
      "Datei {} hat sich seit der Quarantäne verändert \u2014 nichts überschrieben (stale); der Daemon "
      "bewertet den neuen Stand selbst, 'wyvernmoat quarantine discard {}' schließt den Fall",
      rec.Path, rec.ID));
}

// Closes the case with its audit line and drops its copy.
Status Settle(const State& st, const Record& rec, const char* status, const char* action,
              const char* reason) {
  ClearBlob(st, rec);
  if (auto s = st.store.Update(rec.ID, [status](Record& r) { r.Status = status; }); !s) return s;
  (void)st.vault.Audit(action, rec.Path, reason);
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
  // The snapshot goes first: a running daemon then sees the restored file as its trusted state.
  if (auto s = st.vault.Snapshot(rec.Path, blob->value); !s) return s;
  if (auto s = safeio::WriteFile(*file, blob->value, 0600); !s) return s;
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
  // A stale case is closed as it is: its file changed and is judged by the daemon anew.
  const bool stale = rec->Status == "stale";
  if (rec->Status != "pending" && !stale) return NotOpen(*rec);
  if (rec->Flagged && !stale) return DiscardFlagged(st, *rec);
  if (auto s = Settle(st, *rec, "discarded", "decision_discarded", kDiscarded); !s) return s;
  Out(fmt::format("Fall {} verworfen (Quarantäne gelöscht): {}\n", rec->ID, rec->Path));
  return Ok();
}

}  // namespace

Status RunQuarantine(const Invocation& inv) {
  std::string sub = inv.args.empty() ? "list" : inv.args[0];
  if (sub != "list" && sub != "show" && sub != "restore" && sub != "discard")
    return Fail("unbekanntes quarantine-Kommando " + Quote(sub) + " (list|show|restore|discard)");
  if (sub != "list" && inv.args.size() < 2) return Fail("usage: wyvernmoat quarantine " + sub + " <id>");
  const State st = OpenState(inv.dirs);
  if (sub == "list") return List(st, inv.dirs);
  const std::string& id = inv.args[1];
  if (sub == "show") return Show(st, id);
  if (sub == "restore") return Restore(st, id);
  return Discard(st, id);
}

}  // namespace wm::cli
