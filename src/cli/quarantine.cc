// The local settlement of quarantine cases: list, show, restore, discard.
#include <fmt/core.h>

#include <algorithm>

#include "cli/commands.h"
#include "core/fs.h"
#include "core/gofmt.h"
#include "core/sha256.h"
#include "daemon/daemon.h"
#include "protect/decisions.h"
#include "protect/safeio.h"
#include "protect/vault.h"

namespace wm::cli {
namespace {

using decisions::Record;

constexpr const char* kInfectionSuffix = ".infection.wm";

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
  auto all = store.All();
  if (!all) return Fail(all.error());
  if (auto it = all->find(arg); it != all->end()) return it->second;
  std::vector<const Record*> hits;
  for (auto& [id, r] : *all)
    if (id.starts_with(arg)) hits.push_back(&r);
  if (hits.empty()) return Fail("kein Quarantäne-Fall " + GoQuote(arg));
  if (hits.size() > 1) return Fail("id-Präfix " + GoQuote(arg) + " ist mehrdeutig");
  return *hits[0];
}

std::string Danger(const std::optional<double>& d) { return d ? fmt::format("{:.2f}", *d) : "-"; }

Status List(const State& st, const env::Dirs& dirs) {
  auto all = st.store.All();
  if (!all) return Fail(all.error());
  std::vector<Record> open;
  for (auto& [id, r] : *all)
    if (r.Status == "pending") open.push_back(r);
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
  Out(out);
  return Ok();
}

Status RequireOpen(const Record& r) {
  if (r.Status != "pending") return Fail("Fall " + r.ID + " ist nicht offen (Status " + r.Status + ")");
  return Ok();
}

// Removes the case blob, and the path-keyed one when the case never had its own; warns only.
void ClearBlob(const State& st, const Record& r) {
  auto own = st.vault.QuarantinedCaseContent(r.ID, "");
  bool has_own = own && own->found;
  if (auto s = st.vault.RemoveQuarantineCase(r.ID, r.Path, !has_own); !s) {
    Out(fmt::format("Warnung: Quarantäne-Blob {} nicht geräumt: {}\n", r.ID, s.error().message()));
  }
}

Status Restore(const State& st, const std::string& arg) {
  auto rec = LookupCase(st.store, arg);
  if (!rec) return Fail(rec.error());
  if (auto s = RequireOpen(*rec); !s) return s;
  auto blob = st.vault.QuarantinedCaseContent(rec->ID, rec->Path);
  if (!blob) return Fail(blob.error());
  if (!blob->found) return Fail("kein quarantänierter Inhalt für " + rec->Path);

  auto file = PinCase(st, *rec);
  if (!file) return Fail(file.error());
  std::string current;
  auto cur = safeio::ReadFile(*file, safeio::kMaxFileSize);
  if (cur) {
    current = std::move(*cur);
  } else if (!cur.error().IsNotFound()) {
    return Fail(Error::Wrap("aktuellen Stand lesen", cur.error()));
  }
  if (Sha256Hex(current) != rec->OriginalHash) {
    if (auto s = st.store.Update(rec->ID, [](Record& r) { r.Status = "stale"; }); !s) return s;
    (void)st.vault.Audit("decision_stale", rec->Path, "restore abgelehnt: Datei seit Quarantäne verändert");
    return Fail("Datei " + rec->Path +
                " hat sich seit der Quarantäne verändert \u2014 nichts überschrieben (stale)");
  }
  // The snapshot goes first: a running daemon then sees the restored file as its trusted state.
  if (auto s = st.vault.Snapshot(rec->Path, blob->value); !s) return s;
  if (auto s = safeio::WriteFile(*file, blob->value, 0600); !s) return s;
  ClearBlob(st, *rec);
  if (auto s = safeio::Remove(safeio::Pinned{file->root, file->rel + kInfectionSuffix});
      !s && !s.error().IsNotFound()) {
    Out(fmt::format("Warnung: {}{} nicht geräumt: {}\n", rec->Path, kInfectionSuffix, s.error().message()));
  }
  if (auto s = st.store.Update(rec->ID, [](Record& r) { r.Status = "applied"; }); !s) return s;
  (void)st.vault.Audit("decision_applied", rec->Path,
                       "lokal wiederhergestellt (wyvernmoat quarantine restore)");
  Out(fmt::format("Fall {} wiederhergestellt: {}\n", rec->ID, rec->Path));
  return Ok();
}

Status Discard(const State& st, const std::string& arg) {
  auto rec = LookupCase(st.store, arg);
  if (!rec) return Fail(rec.error());
  if (auto s = RequireOpen(*rec); !s) return s;
  ClearBlob(st, *rec);
  if (auto s = st.store.Update(rec->ID, [](Record& r) { r.Status = "discarded"; }); !s) return s;
  (void)st.vault.Audit("decision_discarded", rec->Path, "lokal verworfen (wyvernmoat quarantine discard)");
  Out(fmt::format("Fall {} verworfen (Quarantäne gelöscht): {}\n", rec->ID, rec->Path));
  return Ok();
}

}  // namespace

Status RunQuarantine(const Invocation& inv) {
  std::string sub = inv.args.empty() ? "list" : inv.args[0];
  if (sub != "list" && sub != "show" && sub != "restore" && sub != "discard")
    return Fail("unbekanntes quarantine-Kommando " + GoQuote(sub) + " (list|show|restore|discard)");
  if (sub != "list" && inv.args.size() < 2) return Fail("usage: wyvernmoat quarantine " + sub + " <id>");
  const State st = OpenState(inv.dirs);
  if (sub == "list") return List(st, inv.dirs);
  const std::string& id = inv.args[1];
  if (sub == "show") return Show(st, id);
  if (sub == "restore") return Restore(st, id);
  return Discard(st, id);
}

}  // namespace wm::cli
