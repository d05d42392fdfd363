// Read-only views of the audit log: status and log.
#include <map>

#include <fmt/core.h>

#include "cli/commands.h"
#include "core/fs.h"
#include "protect/decisions.h"
#include "protect/vault.h"

namespace wm::cli {

Status RunStatus(const Invocation& inv) {
  std::string root = fs::Join(inv.dirs.data, "vault");
  auto v = vault::Vault::Open(root);
  if (!v) return Fail(v.error());
  auto entries = v->AuditEntries();
  if (!entries) return Fail(entries.error());
  std::map<std::string, int> counts;
  for (auto& e : *entries) ++counts[e.Action];
  std::string out = fmt::format(
      "Wyvernmoat Status\n  Total audit entries: {}\n  allow={} revert={} quarantine_reversible={}\n",
      entries->size(), counts["allow"], counts["revert"], counts["quarantine_reversible"]);
  if (auto all = decisions::Store(fs::Join(root, "decisions.jsonl")).All()) {
    int open = 0;
    for (auto& [id, r] : *all) open += r.Status == "pending";
    if (open > 0)
      out += fmt::format("  \u26a0 {} offene Quarantäne-Fälle (siehe 'wyvernmoat quarantine list')\n", open);
  }
  Out(out);
  return Ok();
}

Status RunLog(const Invocation& inv) {
  auto v = vault::Vault::Open(fs::Join(inv.dirs.data, "vault"));
  if (!v) return Fail(v.error());
  auto entries = v->AuditEntries();
  if (!entries) return Fail(entries.error());
  std::string out;
  for (auto& e : *entries) out += fmt::format("[{}] {} \u2014 {}\n", e.Action, e.Path, e.Reason);
  Out(out);
  return Ok();
}

}  // namespace wm::cli
