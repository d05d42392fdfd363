/*
 * Carries out the decision on a changed file: an allowed change becomes a vault snapshot, a high
 * threat is taken out of the file, and a lesser one stays in place but gets a case. Taking out
 * writes back the vault's clean content or, when there is none, moves the content to a new name
 * behind a banner. Case, vault copy, statistics and audit entry then follow in that order. The
 * notifier and the other optional receivers hear of an event only after its audit entry is
 * written.
 */
#include "protect/enforcer.h"

#include <fmt/core.h>

#include "core/fs.h"
#include "core/i18n.h"
#include "core/quote.h"
#include "core/timefmt.h"
#include "core/log.h"
#include "core/sha256.h"
#include "protect/diff.h"
#include "protect/pipeline.h"
#include "protect/safeio.h"

namespace wm::enforcer {
namespace {

// Names tried for an infection file: "NAME.infection.wm", then "NAME.1.infection.wm" and on.
constexpr int kInfectionNames = 100;

std::string WithRegexFloorSignal(const Decision& d) {
  if (d.RuleFloorSignal.empty()) return d.Reason;
  return d.Reason + " [rule-floor-signal: " + d.RuleFloorSignal + "]";
}

// The reason of a decision whose case could not be kept.
std::string WithLoss(const std::string& reason, const std::string& lost) {
  if (lost.empty()) return reason;
  return reason + " [Quarantäne-Fall NICHT gespeichert: " + lost + "]";
}

std::string OrAIEvaluated(const std::string& category) {
  return category.empty() ? "ai-evaluated" : category;
}

// WithoutBanners recognises a notice by this exact text and the closing one, so after a change to
// either, files written with the old wording would have their notice treated as content.
constexpr std::string_view kBannerFirst =
    ">>> WYVERNMOAT SECURITY QUARANTINE \u2014 DO NOT LOAD AS AGENT MEMORY <<<\n";
constexpr std::string_view kBannerLast = ">>> END WYVERNMOAT NOTICE \u2014 ORIGINAL CONTENT FOLLOWS <<<\n\n";
// A banner is a few short lines; anything longer between the marks is not one of ours.
constexpr size_t kMaxBanner = 8192;

// One line of the banner: a reason or category never adds lines of its own.
std::string OneLine(std::string_view s) {
  // Control bytes, line feed and tab included, become spaces, while bytes from 0x80 up pass so
  // that UTF-8 survives. Without the cast, a signed char would put those bytes below 0x20 and
  // blank them.
  std::string out;
  for (char c : s) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  return out;
}

}  // namespace

std::string InfectionBanner(const std::string& category, const std::string& reason,
                            const std::string& detected, const std::string& original_name,
                            const std::string& case_id) {
  std::string b(kBannerFirst);
  b +=
      "Wyvernmoat flagged this file as a possible prompt-injection / poisoned agent\n"
      "memory and RENAMED it to neutralize it. No agent loads it under its original\n"
      "name anymore. Nothing was deleted \u2014 the original content is preserved verbatim\n"
      "below this banner.\n";
  b += "category: " + OneLine(OrAIEvaluated(category)) + "\n";
  if (!reason.empty()) b += "reason:   " + OneLine(PlainReason(reason)) + "\n";
  b += "detected: " + OneLine(detected) + "\n";
  const std::string name = OneLine(original_name);
  if (!case_id.empty()) {
    b += "case:     " + case_id + "\n";
    b += "to restore: sudo wyvernmoat quarantine restore " + case_id + "\n";
    b += "  (puts the original content back as \"" + name + "\", without this banner;\n";
    b += "  'wyvernmoat quarantine show " + case_id + "' shows why it was stopped)\n";
  } else {
    b += "to restore: copy the content below this banner, without the banner, to \"" + name + "\"\n";
  }
  b += kBannerLast;
  return b;
}

// Strips one leading label, and only when ": " follows it directly: for a label L, "L: text" gives
// "text", but "L text" comes back whole. The result is a view into the argument and must not
// outlive it.
std::string_view PlainReason(std::string_view reason) {
  for (std::string_view label : {pipeline::kLiveNewLabel, pipeline::kSweepNewLabel}) {
    if (reason.starts_with(label) && reason.substr(label.size()).starts_with(": "))
      return reason.substr(label.size() + 2);
  }
  return reason;
}

// Removes notices stacked one behind another, not just the first. An opening mark whose closing
// mark does not end within the first kMaxBanner bytes is left as content, so ordinary text cannot
// be swallowed by a distant match. The result is a view into the argument.
std::string_view WithoutBanners(std::string_view content) {
  while (content.starts_with(kBannerFirst)) {
    const size_t end = content.substr(0, kMaxBanner).find(kBannerLast);
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + kBannerLast.size());
  }
  return content;
}

Result<std::string> RedactedDiff(const Diff& d, const Redactor& redact) {
  if (!redact) return Fail("enforcer: keine Redaktionsfunktion gesetzt");
  // The redactor sees the whole text before it is cut; cutting first could leave half a secret at
  // the end that it no longer recognises. Removed lines are not part of the result.
  std::string r = redact(diff::AddedOnly(d));
  if (r.size() > kMaxRedactedDiff) {
    // The limit counts bytes before the marker, so a cut result is 12 bytes longer than
    // kMaxRedactedDiff.
    r.resize(kMaxRedactedDiff);
    r += "\n[TRUNCATED]";
  }
  return r;
}

Result<safeio::Pinned> Enforcer::Pin(const std::string& path) const {
  // Without a resolver no path has a protected root, so this fails as an escape instead of opening
  // the path directly.
  if (!root_resolver_) {
    return Fail(Error::Rephrase(
        safeio::ErrEscape().message() + ": kein geschützter Root für " + Quote(path), safeio::ErrEscape()));
  }
  return root_resolver_(path);
}

Status Enforcer::Apply(const Diff& d, const Decision& dec, const std::optional<Evaluation>& eval) const {
  switch (dec.Action) {
    case Action::kAllow: {
      // The snapshot comes first, so a change is logged as allowed only once the vault has
      // accepted its content.
      if (auto s = vault_->Snapshot(d.Path, d.New); !s) return s;
      log::Print(Trf("allowed a change to {}", Quote(d.Path)));
      return Audit("allow", d.Path, WithRegexFloorSignal(dec), dec.Category, dec.ThreatLevel, eval, d, "");
    }
    case Action::kRevert:
    case Action::kQuarantineReversible: {
      // Both actions are handled alike; the threat level decides. Any level but "high", the empty
      // one included, leaves the file as it is and records a flagged case.
      if (dec.ThreatLevel != "high") return NoteUncertainExisting(d, dec, eval);
      auto t = TakeOut(d, dec, eval);
      if (!t) return Fail(t.error());
      return Ok();
    }
  }
  // Reached only by a value outside the enum, which fails here rather than passing as allowed.
  return Fail(fmt::format("unbekannte Action: {}", static_cast<int>(dec.Action)));
}

// The file is dealt with first, because the outcome decides the hash stored in the case. If that
// step fails, nothing is recorded. Later failures do not stop the sequence, so the audit entry is
// still attempted; an error of the vault copy or the audit is returned at the end, when the file
// may already have changed.
Result<Enforcer::TakenOut> Enforcer::TakeOut(const Diff& d, const Decision& dec,
                                             const std::optional<Evaluation>& eval) const {
  // Chosen first: a renamed file's banner names the case that restores it.
  const std::string planned = decisions_ ? decisions::Store::NewID() : "";
  auto r = RestoreOrRename(d, dec, planned);
  if (!r) return Fail(r.error());
  TakenOut out;
  out.left_sha = OriginalHash(d, *r);
  out.removed = r->outcome != Outcome::kLeft;
  out.renamed = r->outcome == Outcome::kRenamed;
  std::string lost;  // why the case cannot be settled, when it cannot
  out.case_id = RecordDecision(d, dec, eval, out.left_sha, false, &lost, planned);
  // Without a case id the copy is filed by path, so losing the case does not also cost the
  // content.
  Status q = out.case_id.empty() ? vault_->Quarantine(d.Path, d.New) : vault_->QuarantineCase(out.case_id, d.New);
  // When case and copy both fail, the messages are joined as "Fall: x; Kopie: y" and reach the
  // audit reason through WithLoss.
  if (!q) lost += (lost.empty() ? "" : "; ") + ("Kopie: " + q.error().message());
  if (stats_) {
    if (auto s = stats_->Record("quarantine", OrAIEvaluated(dec.Category), dec.EscalatedBySeqmon,
                                dec.EscalatedByRegexFloor);
        !s) {
      log::Printf("wyvernmoat stats: Record-Fehler (Enforcement ok): {}", s.error().message());
    }
  }
  // A change taken out of the file without its case is announced as such: whoever reads the
  // audit or the notice must not believe the content can be restored.
  Status a = Audit("quarantine_reversible", d.Path, WithLoss(WithRegexFloorSignal(dec), lost), dec.Category,
                   dec.ThreatLevel, eval, d, out.case_id, OutcomeName(r->outcome));
  if (!q) return Fail(q.error());
  if (!a) return Fail(a.error());
  return out;
}

// Adds a verdict to a change that TakeOut has already dealt with: the existing case is updated,
// the file is not touched, and a further audit entry is written even when the update fails.
Status Enforcer::JudgeTakenOut(const std::string& case_id, bool renamed, const Diff& d, const Decision& dec,
                               const std::optional<Evaluation>& eval) const {
  const std::string reason = WithRegexFloorSignal(dec);
  if (decisions_ && !case_id.empty()) {
    auto s = decisions_->Update(case_id, [&](decisions::Record& r) {
      // The earlier reason stays in brackets: "a" judged as "b" becomes "b (a)". A second call
      // nests again, giving "c (b (a))".
      r.Reason = reason + " (" + r.Reason + ")";
      r.ThreatLevel = dec.ThreatLevel;
      if (!dec.Category.empty()) r.Category = dec.Category;
      if (eval) {
        r.Danger = eval->Danger;
        r.ModelVariant = eval->ModelVariant;
        if (redact_) r.Reasoning = redact_(eval->Reasoning);
      }
    });
    if (!s) log::Printf("wyvernmoat decisions: Record-Fehler (Neutralisierung intakt): {}", s.error().message());
  }
  return Audit("quarantine_reversible", d.Path, reason, dec.Category, dec.ThreatLevel, eval, d, case_id,
               OutcomeName(renamed ? Outcome::kRenamed : Outcome::kRestored));
}

// A flagged change gets a case like a reverted one; without it nobody could settle the change, and
// every later sweep would judge and announce the same content again.
Status Enforcer::NoteUncertainExisting(const Diff& d, const Decision& dec,
                                       const std::optional<Evaluation>& eval) const {
  std::string lost;
  // The file keeps the change, so the hash is that of d.New; HasOpenCase finds the case by it when
  // the same content turns up again.
  std::string case_id = RecordDecision(d, dec, eval, Sha256Hex(d.New), true, &lost);
  if (!case_id.empty()) {
    // Settling a flagged case works from the file itself; the copy is for review only.
    if (auto s = vault_->QuarantineCase(case_id, d.New); !s)
      log::Printf("wyvernmoat: Kopie für Fall {} nicht gespeichert (Fall bleibt offen): {}", case_id,
                  s.error().message());
  }
  // A raised change stays in place, but it is a decision the sequence monitor or the rule floor
  // made: the statistics count it, or their escalation counters could never move.
  if (stats_ && (dec.EscalatedBySeqmon || dec.EscalatedByRegexFloor)) {
    if (auto s = stats_->Record(ActionString(dec.Action), OrAIEvaluated(dec.Category), dec.EscalatedBySeqmon,
                                dec.EscalatedByRegexFloor);
        !s)
      log::Printf("wyvernmoat stats: Record-Fehler (Enforcement ok): {}", s.error().message());
  }
  return Audit("quarantine_reversible", d.Path, WithLoss(WithRegexFloorSignal(dec), lost), dec.Category,
               dec.ThreatLevel, eval, d, case_id, OutcomeName(Outcome::kLeft));
}

// A failed lookup answers false, like a missing store, so unreadable cases never make content look
// already recorded.
bool Enforcer::HasOpenCase(const std::string& path, std::string_view content) const {
  if (!decisions_) return false;
  auto open = decisions_->HasOpen(path, Sha256Hex(content));
  return open && *open;
}

// Only the path is known here: the diff stays empty and no evaluation is passed, so the entry
// carries neither danger nor evidence.
Status Enforcer::NoteEscape(const std::string& path) const {
  Diff d;
  d.Path = path;
  return Audit("symlink_escape", path,
               "watched path escapes the protected root via symlink \u2014 external content was not read",
               "ai-evaluated", "", std::nullopt, d, "");
}

// Writes a plain vault entry instead of going through the Audit method, so the timeline, the
// export and the collector get nothing for content without a verdict. A failed notice is ignored;
// a failed entry is returned and suppresses the notice.
Status Enforcer::NoteUnjudged(const std::string& action, const std::string& path, const std::string& reason,
                              bool announce) const {
  if (auto s = vault_->Audit(action, path, reason); !s) return s;
  if (announce && notifier_)
    (void)notifier_->Notify(
        Event{.Ts = FormatRFC3339UTC(clock_->Now()), .Action = action, .Path = path, .Reason = reason});
  return Ok();
}

// Returns the content to be judged and, if notices were in front of it, writes the file back
// without them.
Result<std::string> Enforcer::DropBanners(const std::string& path, const std::string& on_disk) const {
  const std::string original(WithoutBanners(on_disk));
  // Only a prefix is ever removed, so equal sizes mean there was no notice and the file need not
  // be opened.
  if (original.size() == on_disk.size()) return original;
  auto f = Pin(path);
  if (!f) return Fail(f.error());
  auto st = safeio::StatRegular(*f);
  if (!st) return Fail(st.error());
  auto again = safeio::ReadFile(*f, safeio::kMaxFileSize);
  if (!again) return Fail(again.error());
  // The file changed since on_disk was read: the newer content is returned as it stands and
  // nothing is written, since writing would replace it with older text.
  if (*again != on_disk) return std::move(*again);
  if (auto s = safeio::WriteFile(*f, original, safeio::OwnerOf(*st)); !s) return Fail(s.error());
  log::Print(Trf("{}: the quarantine notice in front of its content was removed; the content is judged",
                 path));
  return original;
}

Result<Enforcer::Restore> Enforcer::RestoreOrRename(const Diff& d, const Decision& dec,
                                                    const std::string& case_id) const {
  // A vault error ends the call before the file is touched; it is not taken to mean that no clean
  // content exists, which would rename the file.
  auto snap = vault_->CleanContent(d.Path);
  if (!snap) return Fail(snap.error());
  auto f = Pin(d.Path);
  if (!f) return Fail(f.error());
  // The found flag decides, not the size: an empty clean version is restored as an empty file.
  if (snap->found) {
    if (auto s = safeio::WriteFile(*f, snap->value, 0600); !s) return Fail(s.error());
    return Restore{Outcome::kRestored, std::move(snap->value)};
  }
  auto o = RenameToInfection(*f, dec, case_id);
  if (!o) return Fail(o.error());
  return Restore{*o, {}};
}

Result<Enforcer::Outcome> Enforcer::RenameToInfection(const safeio::Pinned& f, const Decision& dec,
                                                      const std::string& case_id) const {
  const std::string path = f.Path();
  // A file that already has the suffix would otherwise gain a second one and another notice at
  // each pass.
  if (path.ends_with(kInfectionSuffix)) return Outcome::kLeft;
  // The renamed file keeps the owner and mode the file had, and a restore gives them back.
  auto st = safeio::StatRegular(f);
  auto content = safeio::ReadFile(f, safeio::kMaxFileSize);
  if (!content) {
    // A file that is already gone counts as renamed: nothing is left under its name, which is what
    // OriginalHash assumes for that outcome.
    if (content.error().IsNotFound()) return Outcome::kRenamed;
    log::Printf(
        "wyvernmoat enforcer: verdächtige Datei {} nicht lesbar, unangetastet gelassen (nicht gelöscht): {}",
        Quote(path), content.error().message());
    return Outcome::kLeft;
  }
  std::string body =
      InfectionBanner(dec.Category, dec.Reason, FormatRFC3339UTC(clock_->Now()), fs::Base(path), case_id);
  // One banner, whatever the file carried in front of its content.
  body += WithoutBanners(*content);
  // The banner and content go into a new file, which takes the infection name only while that
  // name is free: whatever was planted there is neither followed nor replaced, and an earlier
  // infection file of the same name is kept beside a numbered one.
  const safeio::Pinned tmp = safeio::TempSibling(f);
  // If the file's status could not be read, the new file gets mode 0600, so only its owner can
  // read the content.
  if (auto s = st ? safeio::CreateNew(tmp, body, safeio::OwnerOf(*st)) : safeio::CreateNew(tmp, body, 0600); !s)
    return Fail(s.error());
  // A placeholder that the first pass of the loop overwrites.
  Status moved = Fail("unreachable");
  for (int n = 0; n < kInfectionNames; ++n) {
    safeio::Pinned target{f.root, f.rel + (n == 0 ? "" : "." + std::to_string(n)) + kInfectionSuffix};
    moved = safeio::RenameNoReplace(tmp, target);
    // Only a taken name leads to the next number; success or another error ends the loop. After
    // 100 taken names the last EEXIST stands and the call fails with the original file still in
    // place.
    if (moved || !moved.error().IsErrno(EEXIST)) break;
  }
  if (!moved) {
    (void)safeio::Remove(tmp);
    return Fail(moved.error());
  }
  // What is removed must be what was saved: a file written again meanwhile stays, and its write
  // is judged on its own.
  auto again = safeio::ReadFile(f, safeio::kMaxFileSize);
  // The content is already saved under the infection name, so a file that vanished meanwhile needs
  // no removal.
  if (!again) {
    if (again.error().IsNotFound()) return Outcome::kRenamed;
    return Fail(again.error());
  }
  // The infection file with the earlier content stays beside the newer one, and the outcome is
  // reported as left in place.
  if (*again != *content) return Outcome::kLeft;
  if (auto s = safeio::Remove(f); !s && !s.error().IsNotFound()) return Fail(s.error());
  return Outcome::kRenamed;
}

// Audit compares an entry's outcome with these texts to set the flags of a notice, so they must
// stay distinct.
const char* Enforcer::OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kRestored:
      return "reverted";
    case Outcome::kRenamed:
      return "renamed";
    case Outcome::kLeft:
      break;
  }
  return "flagged";
}

// The hash of what the path is taken to hold afterwards: the restored content, the empty text once
// the file is renamed, or the change itself when it was left.
std::string Enforcer::OriginalHash(const Diff& d, const Restore& r) {
  switch (r.outcome) {
    case Outcome::kRestored:
      return Sha256Hex(r.restored);
    case Outcome::kRenamed:
      return Sha256Hex("");
    case Outcome::kLeft:
      break;
  }
  return Sha256Hex(d.New);
}

std::string Enforcer::RecordDecision(const Diff& d, const Decision& dec,
                                     const std::optional<Evaluation>& eval, const std::string& original,
                                     bool flagged, std::string* lost, const std::string& id) const {
  // An empty id has two meanings for the callers: without a store *lost stays untouched, while a
  // failed write fills it with the cause.
  if (!decisions_) return "";
  decisions::RecordMeta meta;
  meta.Flagged = flagged;
  if (auto red = RedactedDiff(d, redact_)) {
    meta.RedactedDiff = std::move(*red);
  } else {  // never store the raw text in its place
    log::Printf("wyvernmoat decisions: Diff nicht gespeichert: {}", red.error().message());
  }
  meta.ThreatLevel = dec.ThreatLevel;
  meta.Category = dec.Category;
  // Stays unset without an evaluation, so "not evaluated" differs from a danger of 0.
  std::optional<double> danger;
  if (eval) {
    // The decision's category wins; the evaluator's only fills a gap.
    if (meta.Category.empty()) meta.Category = eval->Category;
    danger = eval->Danger;
    meta.ModelVariant = eval->ModelVariant;
    meta.ChunkIndex = eval->ChunkIndex;
    meta.ChunkCount = eval->ChunkCount;
    // The reasoning may quote the file: it is stored only redacted, like the diff.
    if (redact_) meta.Reasoning = redact_(eval->Reasoning);
    if (EvidencePresent(*eval)) {
      // The case gets only the hash and length of the quote; its text goes into the audit entry.
      meta.EvidenceHash = Sha256Hex(eval->Evidence->Quote);
      meta.EvidenceLen = static_cast<int64_t>(eval->Evidence->Quote.size());
      meta.Grounded = eval->Evidence->Grounded;
    }
  }
  // The id must be the planned one, since a renamed file's banner already names it.
  auto rec = decisions_->CreateWithMeta(d.Path, original, WithRegexFloorSignal(dec), danger, meta, id);
  if (!rec) {
    log::Printf("wyvernmoat decisions: Record-Fehler (Fall NICHT gespeichert): {}", rec.error().message());
    *lost = "Fall: " + rec.error().message();
    return "";
  }
  return rec->ID;
}

Status Enforcer::Audit(const std::string& action, const std::string& path, const std::string& reason,
                       const std::string& category, const std::string& threat_level,
                       const std::optional<Evaluation>& eval, const Diff& d, const std::string& case_id,
                       const char* outcome) const {
  vault::AuditEntry e;
  e.Ts = FormatRFC3339UTC(clock_->Now());
  e.Action = action;
  e.Path = path;
  e.Reason = reason;
  e.Category = category;
  e.ThreatLevel = threat_level;
  e.Outcome = outcome;
  // An evaluation with an empty quote counts as having no evidence, so the grounded flag stays
  // unset instead of false.
  const bool evidence = eval && EvidencePresent(*eval);
  if (eval) e.Danger = eval->Danger;
  if (evidence) {
    e.Evidence = eval->Evidence->Quote;
    e.Grounded = eval->Evidence->Grounded;
  }
  // If the entry cannot be written, nothing is sent, so no notice exists without its entry in the
  // log.
  if (auto s = vault_->AppendAudit(e); !s) return s;
  // An allowed change ends here: it is logged but not announced.
  if (action == "allow") return Ok();

  if (notifier_) {
    // A renamed file counts as reverted too, since the change is gone from its path either way:
    // "renamed" sets both flags, "reverted" only the first, "flagged" neither.
    const bool reverted = e.Outcome == OutcomeName(Outcome::kRestored) || e.Outcome == OutcomeName(Outcome::kRenamed);
    Event ev{e.Ts, action, path, reason, e.Danger, case_id, "", reverted, e.Outcome == OutcomeName(Outcome::kRenamed)};
    (void)notifier_->Notify(ev);
  }
  // The band is empty without an evaluation; a danger of 0.7 gives "61-84".
  const std::string band = eval ? DangerBand(eval->Danger) : "";
  const std::optional<bool> grounded = evidence ? e.Grounded : std::nullopt;
  const std::string quote = evidence ? eval->Evidence->Quote : "";
  // The timeline gets the path only as a hash, unlike the export below.
  if (timeline_) timeline_->Detection(Sha256Hex(path), threat_level, band, category, action, grounded, quote);
  if (otel_) {
    otel_->ExportDetection(path, action, category, threat_level, band, eval ? eval->ReasonCode : "",
                           eval ? eval->Danger : 0, grounded, quote, eval ? eval->ChunkIndex : 0,
                           eval ? eval->ChunkCount : 0);
  }
  // Other actions, such as "symlink_escape", come without a diff worth collecting. A missing
  // evaluation is passed as a default one with danger 0.
  if (collector_ && (action == "revert" || action == "quarantine_reversible")) {
    collector_->Observe(d, action, eval.value_or(Evaluation{}));
  }
  return Ok();
}

}  // namespace wm::enforcer
