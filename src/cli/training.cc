/*
 * Lets the user look through pending training samples and approve or discard them. RunTraining
 * opens the spool in the data directory, picks the subcommand and checks the argument count; List
 * prints the pending samples, and Settle handles both decisions.
 */
#include "telemetry/training.h"

#include <fmt/core.h>

#include "cli/command.h"
#include "cli/commands.h"
#include "core/i18n.h"
#include "core/quote.h"

namespace wm::cli {
namespace {

Status List(training::Spool& spool) {
  auto pending = spool.ListPending();
  if (!pending) return Fail(pending.error());
  if (pending->empty()) {
    Out("Keine ausstehenden Trainingsproben.\n");
    return Ok();
  }
  std::string out;
  for (const auto& s : *pending)
    out += fmt::format("id={} action={} source={} localDanger={:.2f} path={}\n  added={}\n", s.ID, s.Action,
                       s.Source, s.LocalDanger, s.Path, s.Added);
  Out(out);
  return Ok();
}

// approve or discard: the ids after the subcommand, or "--all" alone.
Status Settle(training::Spool& spool, const std::vector<std::string>& args, bool approve) {
  // args[0] is the subcommand, so args must not be empty; RunTraining gets here only after reading
  // "approve" or "discard" from it.
  const std::vector<std::string> ids(args.begin() + 1, args.end());
  if (ids.empty()) return Fail("IDs oder --all angeben", Errc::kInvalid);
  // "--all" counts only when it stands alone; next to other ids it is passed to the spool as an
  // id.
  const bool all = ids.size() == 1 && ids[0] == "--all";
  Result<size_t> n = approve ? (all ? spool.ApproveAll() : spool.Approve(ids))
                             : (all ? spool.DiscardAll() : spool.Discard(ids));
  if (!n) return Fail(n.error());
  Out(fmt::format("{} Probe(n) {}.\n", *n, approve ? "freigegeben" : "verworfen"));
  return Ok();
}

}  // namespace

Status RunTraining(const Invocation& inv) {
  training::Spool spool(inv.dirs.data);
  const std::string sub = inv.args.empty() ? "list" : inv.args[0];
  const bool takes_ids = sub == "approve" || sub == "discard";
  // Checked before the name is known to be valid, so "foo bar" complains about "bar", not about
  // "foo".
  if (!takes_ids && inv.args.size() > 1)
    return Fail(UsageError(Trf("unexpected argument {}", Quote(inv.args[1]))));
  if (sub == "list" || sub == "review") return List(spool);
  if (sub == "status") {
    auto c = spool.Count();
    Out(fmt::format("pending={} approved={} uploaded={}\n", c.pending, c.approved, c.uploaded));
    return Ok();
  }
  if (sub == "approve" || sub == "discard") return Settle(spool, inv.args, sub == "approve");
  return Fail(UsageError(Trf("unknown subcommand {} (list|review|status|approve|discard)", Quote(sub))));
}

}  // namespace wm::cli
