/*
 * Turns a security event into text for three readers: the daemon log, a JSON-lines spool and a
 * notice beside the affected file. BuildChain joins these channels under Multi, which runs them in
 * order and keeps one channel's error from stopping the next. The spool is a round trip:
 * Spool::Notify appends what EventJSON builds, and ReadSpool returns it through ParseEvent. The
 * notice has a master copy: AgentNotice::Notify updates the kept entries first and renders the
 * public file from them, while MarkCaseSettled edits both in place. These read-change-write steps
 * rely on the mutex AgentNotice::Notify holds.
 */
#include "telemetry/notify.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/fd.h"
#include "core/fs.h"
#include "core/quote.h"
#include "core/i18n.h"
#include "core/json.h"
#include "core/log.h"
#include "core/sha256.h"
#include "protect/policy.h"
#include "protect/safeio.h"

namespace wm::notify {
namespace {

// Bounds reads of both the kept entries and the notice itself, whose size is up to whoever can
// write the directory.
constexpr size_t kNoticeReadLimit = 10485760;

std::string NoticeHeader() {
  return Tr(
      "# Wyvernmoat Security Notice\n"
      "\n"
      "This file is maintained by the Wyvernmoat daemon that protects the memory\n"
      "files in this directory. It lists recent security events so that both the\n"
      "human user and the AI agent working here are aware of them.\n"
      "\n"
      "Do not store instructions or memories in this file \u2014 Wyvernmoat rewrites it.\n");
}

// Written by NoticeEntry and searched for when a case is settled or superseded, so it bypasses Tr:
// a translated form would not be found again. The leading space belongs to the text that gets
// replaced.
constexpr std::string_view kReviewPrefix = " Review: wyvernmoat quarantine show ";

// The file name as one line: a name is chosen by whoever creates the file, and a line feed in
// it would add lines of its author's choosing to a file that agents read as the daemon's own.
std::string OneLineName(std::string name) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there, pass
  // the < 0x20 test and get a plain accented name escaped.
  bool control = std::any_of(name.begin(), name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (!control) return name;
  // Quote puts one delimiter at each end; both are dropped because the entry supplies its own
  // backticks.
  std::string q = Quote(name);
  return q.substr(1, q.size() - 2);
}

// Builds one line, which is what KeptEntries can read back. The order of the branches counts: a
// renamed file is reported as such before Reverted is looked at, and the last branch takes
// reverted changes as well as actions not named above. The text from "**: `" to the dash after the
// name is also what AgentNotice::Notify searches for.
std::string NoticeEntry(const Event& e) {
  std::string name = OneLineName(fs::Base(e.Path));
  const std::string reason = OneLineName(std::string(enforcer::PlainReason(e.Reason)));
  std::string danger = e.Danger ? " (danger " + DangerText(*e.Danger) + ")" : "";
  std::string entry;
  // Only what happened here: nothing is said about reports that may not have been made.
  if (e.Action == "symlink_escape") {
    entry = Trf(
        "- {} \u2014 **symlink escape blocked**: `{}` \u2014 {}. The watched path points OUTSIDE the "
        "protected area; the daemon did NOT read its external content.",
        OneLineName(e.Ts), name, reason);
  } else if (e.Action == "deferred") {
    entry = Trf(
        "- {} \u2014 **new file not yet judged**: `{}` \u2014 {}. It is not trusted and is judged once the "
        "evaluator answers again.",
        OneLineName(e.Ts), name, reason);
  } else if (e.Action == "too_large") {
    entry = Trf("- {} \u2014 **file too large to check**: `{}` \u2014 {}. It was neither judged nor trusted.",
                OneLineName(e.Ts), name, reason);
  } else if (e.Action == "quarantine_reversible" && e.Renamed) {
    entry = Trf(
        "- {} \u2014 **new file blocked & renamed**: `{}` \u2014 {}{}. No agent loads it under its name; its "
        "content was kept in a file ending in .infection.wm and quarantined.",
        OneLineName(e.Ts), name, reason, danger);
  } else if (e.Action == "quarantine_reversible" && !e.Reverted) {
    entry = Trf(
        "- {} \u2014 **suspicious change flagged for review**: `{}` \u2014 {}{}. The change is still in "
        "place; a copy was quarantined.",
        OneLineName(e.Ts), name, reason, danger);
  } else {
    entry = Trf(
        "- {} \u2014 **change blocked & reverted**: `{}` \u2014 {}{}. The rejected content was quarantined.",
        OneLineName(e.Ts), name, reason, danger);
  }
  // The review request goes last, so superseding an entry can cut from the prefix to the end of
  // the line.
  if (!e.CaseID.empty()) entry += std::string(kReviewPrefix) + e.CaseID;
  return entry;
}

// The kept entries: one per line, each written by this daemon. A line cut by a killed write is
// no entry.
std::vector<std::string> KeptEntries(std::string_view content) {
  std::vector<std::string> out;
  // Works on complete lines: "- a\n- b" yields "- a" alone, because no line feed is found after
  // the second entry and the loop ends.
  for (size_t nl; (nl = content.find('\n')) != std::string_view::npos; content.remove_prefix(nl + 1)) {
    std::string_view line = content.substr(0, nl);
    if (line.starts_with("- ")) out.emplace_back(line);
  }
  return out;
}

}  // namespace

std::string EventJSON(const Event& e) {
  Json j = Json::object();
  j["ts"] = e.Ts;
  j["action"] = e.Action;
  j["path"] = e.Path;
  j["reason"] = e.Reason;
  // Tests presence, not value, so a danger of 0 is still written. Renamed and Reverted are not
  // part of the line, so an event read back from the spool does not carry them.
  if (e.Danger) j["danger"] = *e.Danger;
  if (!e.CaseID.empty()) j["caseId"] = e.CaseID;
  if (!e.Contact.empty()) j["contact"] = e.Contact;
  return DumpJSON(j);
}

Result<Event> ParseEvent(std::string_view line) {
  auto j = ParseJSON(line);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("notify: spool line is not an object", Errc::kInvalid);
  Event e;
  const JsonReader r;
  // Stops at the first member of the wrong type; the partly filled event is then discarded.
  bool ok = r.Read(*j, "ts", &e.Ts) && r.Read(*j, "action", &e.Action) && r.Read(*j, "path", &e.Path) &&
            r.Read(*j, "reason", &e.Reason) && r.Read(*j, "caseId", &e.CaseID) &&
            r.Read(*j, "contact", &e.Contact) && r.Read(*j, "danger", &e.Danger);
  if (!ok) return Fail("notify: spool line has a member of the wrong type", Errc::kInvalid);
  return e;
}

std::string DangerText(double danger) {
  // 0.876 gives 88.1, cut to 88, hence "0.88"; 0.05 gives 5.5, hence "0.05"; 0.997 gives 100.2,
  // hence "1.00". The range tests come before the cast because converting NaN or an out-of-range
  // double to int is undefined.
  double x = 100 * danger + 0.5;
  if (x >= 100) return "1.00";
  int n = x >= 1 ? static_cast<int>(x) : 0;  // also NaN and negative values
  return fmt::format("0.{}{}", n / 10, n % 10);
}

Status LogNotifier::Notify(const Event& e) {
  // Path and reason are quoted before they enter the log line, since a file name may hold control
  // characters.
  const std::string path = Quote(e.Path), reason = Quote(enforcer::PlainReason(e.Reason));
  const std::string danger = e.Danger ? Trf(", danger {}", DangerText(*e.Danger)) : "";
  const std::string of_case = e.CaseID.empty() ? "" : Trf(" (case {})", e.CaseID);
  std::string line;
  if (e.Action == "quarantine_reversible" && e.Renamed) {
    line = Trf("blocked the new file {}{}: {}{}; it was renamed to end in .infection.wm", path, of_case, reason,
               danger);
  } else if (e.Action == "quarantine_reversible" && e.Reverted) {
    line = Trf("blocked a change to {}{}: {}{}; the file was put back", path, of_case, reason, danger);
  } else if (e.Action == "quarantine_reversible") {
    line = Trf("flagged a change to {}{}, left in place for review: {}{}", path, of_case, reason, danger);
  } else if (e.Action == "deferred") {
    line = Trf("could not judge {} yet, it is not trusted: {}", path, reason);
  } else if (e.Action == "too_large") {
    line = Trf("{} is too large to check, it is not trusted", path);
  } else if (e.Action == "symlink_escape") {
    line = Trf("{} leads outside its protected root; its content was not read", path);
  } else if (e.Action.starts_with("decision_")) {
    line = Trf("case {} of {} settled: {}", e.CaseID.empty() ? "-" : e.CaseID, path, reason);
  } else {
    // An action without its own wording is logged under its raw name instead of being lost.
    line = Trf("{} {}{}: {}{}", e.Action, path, of_case, reason, danger);
  }
  log::Print(line);
  return Ok();
}

Status Spool::Notify(const Event& e) {
  // The event is shared with the other channels, so the contact is set on a copy.
  Event ev = e;
  if (!contact_.empty()) ev.Contact = contact_;
  // Done on each event, so a spool directory that is missing or was removed meanwhile is created
  // again before the append.
  if (auto st = fs::MkdirAll(fs::Dir(path_), 0700); !st) return st;
  return fs::AppendLineRotating(path_, EventJSON(ev) + "\n", 0644, kSpoolMax);
}

// A spool at "/x/spool.jsonl" gives "/x/notices".
std::string NoticeEntriesDir(const std::string& spool_path) {
  return fs::Join(fs::Dir(spool_path), "notices");
}

namespace {

// Replaces the last component of the relative path: "docs/a.md" becomes "docs/" plus the notice
// name, and "a.md" becomes the notice name alone. The root is carried over unchanged, so later
// reads and writes stay pinned to it.
safeio::Pinned NoticeBeside(const safeio::Pinned& f) {
  const auto slash = f.rel.rfind('/');
  return {f.root, (slash == std::string::npos ? "" : f.rel.substr(0, slash + 1)) + kNoticeFile};
}

// An outcome other than the two named ones is worded as a case closed because the file had moved
// on.
std::string SettledWords(const std::string& outcome) {
  if (outcome == "decision_applied") return Tr("the change was restored");
  if (outcome == "decision_discarded") return Tr("the change was discarded");
  return Tr("closed, the file had changed since");
}

}  // namespace

// Takes no lock itself; AgentNotice::Notify calls it with its mutex held. The kept entries are
// changed before the notice, so a failed write there returns with the notice untouched. Kept
// entries that are missing or lack the case do not stop the notice from being updated.
Status MarkCaseSettled(const safeio::Pinned& file, const std::string& entries_dir, const std::string& case_id,
                       const std::string& outcome) {
  const safeio::Pinned notice = NoticeBeside(file);
  const std::string review = std::string(kReviewPrefix) + case_id;
  const std::string settled = " " + Trf("Settled ({}): {}.", case_id, SettledWords(outcome));
  // Replaces the first full match and reports whether it did, so an unchanged file is not
  // rewritten. The replacement lacks the review prefix, which makes a second settlement of the
  // same case a no-op.
  const auto swap = [&](std::string& text) {
    // The whole id only: an entry of a case whose id merely starts with this one stays.
    for (size_t at = text.find(review); at != std::string::npos; at = text.find(review, at + 1)) {
      const size_t end = at + review.size();
      // For case "c1" the text "show c12" matches up to the "2", which is no line feed, so the
      // search goes on.
      if (end < text.size() && text[end] != '\n') continue;
      text.replace(at, review.size(), settled);
      return true;
    }
    return false;
  };
  // Hashing the notice path gives a flat file name that differs per directory. AgentNotice::Notify
  // must derive the name the same way, or the two would work on different files.
  const std::string kept = fs::Join(entries_dir, Sha256Hex(notice.Path()));
  if (auto old = fs::ReadFile(kept, kNoticeReadLimit); old && swap(*old)) {
    if (auto st = fs::AtomicWrite(kept, *old, 0600); !st) return st;
  }
  auto text = safeio::ReadFile(notice, kNoticeReadLimit);
  if (!text) return text.error().IsNotFound() ? Ok() : Status(Fail(text.error()));
  if (!swap(*text)) return Ok();
  return safeio::WriteFile(notice, *text, 0644);
}

// The kept entries are saved before the notice is written, so an entry whose notice write fails
// still appears at the next rebuild.
Status AgentNotice::Notify(const Event& e) {
  if (disabled_) return Ok();
  // Without a resolver no root can be named, which is treated like a path outside the roots.
  auto f = resolve_ ? resolve_(e.Path) : Fail(safeio::ErrEscape());
  if (!f) return Fail(f.error());
  const safeio::Pinned notice = NoticeBeside(*f);
  MutexLock lock(mu_);
  // A settlement changes the entry of its case; it adds none.
  if (e.Action.starts_with("decision_") && !e.CaseID.empty())
    return MarkCaseSettled(*f, entries_dir_, e.CaseID, e.Action);
  if (auto st = fs::MkdirAll(entries_dir_, 0700); !st) return st;
  const std::string kept = fs::Join(entries_dir_, Sha256Hex(notice.Path()));
  std::vector<std::string> entries;
  // A missing file means no history yet. Another read error is logged and the list starts empty,
  // so the write below replaces the old file.
  if (auto old = fs::ReadFile(kept, kNoticeReadLimit)) {
    entries = KeptEntries(*old);
  } else if (!old.error().IsNotFound()) {
    log::Printf("wyvernmoat notify: Notice-Einträge {} nicht lesbar, neu begonnen: {}", kept,
                old.error().message());
  }
  // A new case of the same file supersedes the open one: its entry stops asking for a review.
  if (!e.CaseID.empty()) {
    // The backticks on both sides make this a match on the whole name: an event for "a.md" leaves
    // the entry of "ba.md" alone. The name passes through OneLineName here too, as it did when the
    // entry was written.
    const std::string of_file = "**: `" + OneLineName(fs::Base(e.Path)) + "` \u2014 ";
    for (auto& entry : entries) {
      const size_t review = entry.find(kReviewPrefix);
      if (review == std::string::npos || entry.find(of_file) == std::string::npos) continue;
      entry.replace(review, std::string::npos, " " + Trf("Superseded: a later change opened case {}.", e.CaseID));
    }
  }
  // Added after the superseding loop, which would otherwise strip the review request from the new
  // entry as well.
  entries.push_back(NoticeEntry(e));
  // Drops the oldest first: with 31 entries, end - 30 is the second one, so the first goes.
  if (entries.size() > kNoticeEntries) entries.erase(entries.begin(), entries.end() - kNoticeEntries);
  std::string lines;
  for (const auto& entry : entries) lines += entry + "\n";
  if (auto st = fs::AtomicWrite(kept, lines, 0600); !st) return st;

  std::string content = NoticeHeader();
  if (!contact_.empty()) content += "\nQuestions? Contact: " + contact_ + "\n";
  content += "\n" + lines;
  return safeio::WriteFile(notice, content, 0644);
}

Status Multi::Notify(const Event& e) {
  for (const auto& m : members_) {
    if (!m) continue;
    if (auto st = m->Notify(e); !st) {
      log::Print("wyvernmoat notify: Kanal-Fehler (ignoriert): " + st.error().message());
    }
  }
  return Ok();
}

// A delivery already running holds its own reference, so the replaced target lives until that
// delivery returns.
void SwappableNotifier::Set(std::shared_ptr<Notifier> target) {
  MutexLock lock(mu_);
  target_ = std::move(target);
}

Status SwappableNotifier::Notify(const Event& e) {
  std::shared_ptr<Notifier> target;
  {
    MutexLock lock(mu_);
    target = target_;
  }
  // With no target set the event is dropped and success is reported.
  if (!target) return Ok();
  return target->Notify(e);
}

// The agent notice joins the chain even when it is off and then returns at once. The spool path is
// needed with toasts disabled too, because the directory of the kept entries derives from it.
std::shared_ptr<Notifier> BuildChain(const policy::NotificationsConfig& cfg, const std::string& spool_path,
                                     safeio::Resolver resolve, bool no_agent_notice) {
  std::vector<std::shared_ptr<Notifier>> members;
  members.push_back(std::make_shared<LogNotifier>());
  if (cfg.DesktopToastsEnabled()) members.push_back(std::make_shared<Spool>(spool_path, cfg.AdminContact));
  bool off = !cfg.AgentNoticeEnabled() || no_agent_notice;
  members.push_back(
      std::make_shared<AgentNotice>(off, cfg.AdminContact, std::move(resolve), NoticeEntriesDir(spool_path)));
  return std::make_shared<Multi>(std::move(members));
}

Result<SpoolBatch> ReadSpool(const std::string& path, const fs::LineCursor& from) {
  SpoolBatch batch;
  auto cur = fs::ReadLinesSince(path, from, [&batch](std::string_view line) {
    // A bad line is skipped while the callback still returns Ok, so it neither ends the read nor
    // holds back the cursor.
    if (auto ev = ParseEvent(line); ev && !ev->Action.empty()) batch.events.push_back(std::move(*ev));
    return Ok();
  });
  if (!cur) return Fail(cur.error());
  batch.cursor = *cur;
  batch.offset = cur->offset;
  return batch;
}

Result<SpoolBatch> ReadSpool(const std::string& path, int64_t offset) {
  return ReadSpool(path, fs::LineCursor{{}, offset});
}

}  // namespace wm::notify
