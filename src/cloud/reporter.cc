#include "cloud/reporter.h"

#include <charconv>

#include "core/fs.h"
#include "core/strings.h"
#include "telemetry/redact.h"

namespace wm::reporter {

int64_t ReadCursor(const std::string& path) {
  auto data = fs::ReadFile(path, 4096);
  if (!data) return 0;
  std::string_view s = TrimSpace(*data);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return n;
}

backend::AuditEvent ToEvent(const vault::AuditEntry& e) {
  return backend::AuditEvent{e.Ts,     e.Action,     redact::RedactPath(e.Path), e.Reason, e.Category,
                             e.Danger, e.ThreatLevel};
}

Result<Reporter::Pending> Reporter::CollectPending() const {
  auto all = vault_->AuditEntries();
  if (!all) return Fail(all.error());
  Pending p;
  p.total = static_cast<int64_t>(all->size());
  const int64_t cursor = ReadCursor(cursor_path_);
  for (int64_t i = std::max<int64_t>(cursor, 0); i < p.total; ++i)
    p.events.push_back(ToEvent((*all)[static_cast<size_t>(i)]));
  return p;
}

Status Reporter::WriteCursor(int64_t n) const {
  return fs::AtomicWrite(cursor_path_, std::to_string(n), 0600);
}

Status Reporter::SendPending(const Context& ctx) {
  auto p = CollectPending();
  if (!p) return Fail(p.error());
  if (p->events.empty()) return Ok();
  if (auto st = client_->ReportAudit(ctx, p->events); !st) return st;
  return WriteCursor(p->total);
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
  if (include_events && !p.events.empty()) {
    if (auto st = WriteCursor(p.total); !st) return Fail(st.error());
  }
  return r;
}

}  // namespace wm::reporter
