// Read-only views of the audit log: status and log. Neither creates a file or directory.
#include <fmt/core.h>
#include <sys/stat.h>

#include <map>

#include "cli/commands.h"
#include "core/fs.h"
#include "core/i18n.h"
#include "daemon/product.h"
#include "protect/decisions.h"
#include "protect/hold.h"
#include "protect/vault.h"

namespace wm::cli {

std::string VaultRoot(const env::Dirs& dirs) { return fs::Join(dirs.data, "vault"); }

std::string NothingSetUp(const env::Dirs& dirs) {
  const std::string root = VaultRoot(dirs);
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 || errno != ENOENT) return "";
  return fmt::format("Noch nichts eingerichtet: kein Vault unter {} (der Daemon lief hier noch nie).\n",
                     root);
}

Status RunStatus(const Invocation& inv) {
  const std::string root = VaultRoot(inv.dirs);
  auto counts = vault::Vault::Existing(root).CountAuditActions();
  if (!counts) return Fail(counts.error());
  auto& by = counts->by_action;
  std::string out = fmt::format(
      "Wyvernmoat Status\n  Total audit entries: {}\n  allow={} revert={} quarantine_reversible={}\n",
      counts->total, by["allow"], by["revert"], by["quarantine_reversible"]);
  if (auto open = decisions::Store(fs::Join(root, "decisions.jsonl"))
                      .Latest([](const decisions::Record& r) { return r.Status == "pending"; }, "pending")) {
    if (!open->empty())
      out += fmt::format("  \u26a0 {} offene Quarantäne-Fälle (siehe 'wyvernmoat quarantine list')\n",
                         open->size());
  }
  const std::string server = product::BackendBaseURL(inv.dirs);
  out += Trf("  Server: {}\n", server.empty() ? std::string(Tr("none")) : server);
  if (auto hold = hold::ReadState(inv.dirs.data)) out += "  " + hold::StatusLine(*hold) + "\n";
  Out(out);
  // Standard output stays the report scripts read; the hint is for the person.
  if (auto none = NothingSetUp(inv.dirs); !none.empty()) Err(none);
  return Ok();
}

Status RunLog(const Invocation& inv) {
  // Printed as it is read, in blocks: the log is never held whole.
  std::string out;
  auto s = vault::Vault::Existing(VaultRoot(inv.dirs)).ForEachAudit([&out](vault::AuditEntry&& e) {
    out += fmt::format("[{}] {} \u2014 {}\n", e.Action, e.Path, e.Reason);
    if (out.size() >= (size_t{1} << 16)) {
      Out(out);
      out.clear();
    }
  });
  if (!s) {
    Out(out);
    return Fail(s.error());
  }
  Out(out);
  if (auto none = NothingSetUp(inv.dirs); !none.empty()) Err(none);
  return Ok();
}

}  // namespace wm::cli
