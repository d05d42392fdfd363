#include "telemetry/notify.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/fd.h"
#include "core/fs.h"
#include "core/quote.h"
#include "core/json.h"
#include "core/log.h"
#include "core/sha256.h"
#include "protect/policy.h"
#include "protect/safeio.h"

namespace wm::notify {
namespace {

constexpr size_t kNoticeReadLimit = 10485760;

constexpr const char* kNoticeHeader =
    "# Wyvernmoat Security Notice\n"
    "\n"
    "This file is maintained by the Wyvernmoat daemon that protects the memory\n"
    "files in this directory. It lists recent security events so that both the\n"
    "human user and the AI agent working here are aware of them. The events have\n"
    "been reported to the responsible Wyvernmoat administrator.\n"
    "\n"
    "Do not store instructions or memories in this file \u2014 Wyvernmoat rewrites it.\n";

// The file name as one line: a name is chosen by whoever creates the file, and a line feed in
// it would add lines of its author's choosing to a file that agents read as the daemon's own.
std::string OneLineName(std::string name) {
  bool control = std::any_of(name.begin(), name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (!control) return name;
  std::string q = Quote(name);
  return q.substr(1, q.size() - 2);
}

std::string NoticeEntry(const Event& e) {
  std::string name = OneLineName(fs::Base(e.Path));
  const std::string reason = OneLineName(e.Reason);
  std::string danger = e.Danger ? " (danger " + DangerText(*e.Danger) + ")" : "";
  std::string entry;
  if (e.Action == "symlink_escape") {
    entry = fmt::format(
        "- {} \u2014 **symlink escape blocked**: `{}` \u2014 {}. The watched path points OUTSIDE the "
        "protected "
        "area; the daemon did NOT read its external content and the event was reported.",
        OneLineName(e.Ts), name, reason);
  } else if (e.Action == "deferred") {
    entry = fmt::format(
        "- {} \u2014 **new file not yet judged**: `{}` \u2014 {}. It is not trusted and is judged once the "
        "evaluator answers again; the event was reported.",
        OneLineName(e.Ts), name, reason);
  } else if (e.Action == "too_large") {
    entry = fmt::format(
        "- {} \u2014 **file too large to check**: `{}` \u2014 {}. It was neither judged nor trusted; the "
        "event was reported.",
        OneLineName(e.Ts), name, reason);
  } else if (e.Action == "quarantine_reversible" && !e.Reverted) {
    entry = fmt::format(
        "- {} \u2014 **suspicious change flagged for review**: `{}` \u2014 {}{}. The change is still in "
        "place; "
        "a copy was quarantined and the event was reported.",
        OneLineName(e.Ts), name, reason, danger);
  } else {
    entry = fmt::format(
        "- {} \u2014 **change blocked & reverted**: `{}` \u2014 {}{}. The rejected content was quarantined "
        "and "
        "the event was reported.",
        OneLineName(e.Ts), name, reason, danger);
  }
  if (!e.CaseID.empty()) entry += " Review: wyvernmoat quarantine show " + e.CaseID;
  return entry;
}

// The kept entries: one per line, each written by this daemon. A line cut by a killed write is
// no entry.
std::vector<std::string> KeptEntries(std::string_view content) {
  std::vector<std::string> out;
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
  bool ok = r.Read(*j, "ts", &e.Ts) && r.Read(*j, "action", &e.Action) && r.Read(*j, "path", &e.Path) &&
            r.Read(*j, "reason", &e.Reason) && r.Read(*j, "caseId", &e.CaseID) &&
            r.Read(*j, "contact", &e.Contact) && r.Read(*j, "danger", &e.Danger);
  if (!ok) return Fail("notify: spool line has a member of the wrong type", Errc::kInvalid);
  return e;
}

std::string DangerText(double danger) {
  double x = 100 * danger + 0.5;
  if (x >= 100) return "1.00";
  int n = x >= 1 ? static_cast<int>(x) : 0;  // also NaN and negative values
  return fmt::format("0.{}{}", n / 10, n % 10);
}

Status LogNotifier::Notify(const Event& e) {
  std::string danger = e.Danger ? DangerText(*e.Danger) : "-";
  std::string line = fmt::format("wyvernmoat event action={} path={} reason={} danger={}", e.Action,
                                 Quote(e.Path), Quote(e.Reason), danger);
  if (!e.CaseID.empty()) line += " case=" + e.CaseID;
  log::Print(line);
  return Ok();
}

Status Spool::Notify(const Event& e) {
  Event ev = e;
  if (!contact_.empty()) ev.Contact = contact_;
  if (auto st = fs::MkdirAll(fs::Dir(path_), 0700); !st) return st;
  return fs::AppendLineRotating(path_, EventJSON(ev) + "\n", 0644, kSpoolMax);
}

std::string NoticeEntriesDir(const std::string& spool_path) {
  return fs::Join(fs::Dir(spool_path), "notices");
}

Status AgentNotice::Notify(const Event& e) {
  if (disabled_) return Ok();
  auto f = resolve_ ? resolve_(e.Path) : Fail(safeio::ErrEscape());
  if (!f) return Fail(f.error());
  const auto slash = f->rel.rfind('/');
  const safeio::Pinned notice{f->root,
                              (slash == std::string::npos ? "" : f->rel.substr(0, slash + 1)) + kNoticeFile};
  MutexLock lock(mu_);
  if (auto st = fs::MkdirAll(entries_dir_, 0700); !st) return st;
  const std::string kept = fs::Join(entries_dir_, Sha256Hex(notice.Path()));
  std::vector<std::string> entries;
  if (auto old = fs::ReadFile(kept, kNoticeReadLimit)) {
    entries = KeptEntries(*old);
  } else if (!old.error().IsNotFound()) {
    log::Printf("wyvernmoat notify: Notice-Einträge {} nicht lesbar, neu begonnen: {}", kept,
                old.error().message());
  }
  entries.push_back(NoticeEntry(e));
  if (entries.size() > kNoticeEntries) entries.erase(entries.begin(), entries.end() - kNoticeEntries);
  std::string lines;
  for (const auto& entry : entries) lines += entry + "\n";
  if (auto st = fs::AtomicWrite(kept, lines, 0600); !st) return st;

  std::string content = kNoticeHeader;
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
  if (!target) return Ok();
  return target->Notify(e);
}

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
