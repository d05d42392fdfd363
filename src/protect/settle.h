#pragma once
// The file and vault steps of settling a quarantine case, shared by the local quarantine command
// and the administrator's decisions: every step works on the case's file below its pinned root.
// A settlement lets the change win (restore) or lose (discard); a case whose file changed since it
// was opened is stale and its file is left alone.

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "protect/decisions.h"
#include "protect/safeio.h"
#include "protect/vault.h"

namespace wm::settle {

// What the case's file holds now; a missing file is empty.
Result<std::string> Current(const safeio::Pinned& f);
// Whether content is still what the case recorded as left at its path.
bool Unchanged(const decisions::Record& r, std::string_view content);
// Removes the case's blob, and the path-keyed blob when the case never had one of its own.
Status ClearBlobs(const vault::Vault& v, const decisions::Record& r);
// The infection file beside f.
safeio::Pinned Infection(const safeio::Pinned& f);
// What a restore puts back of a case's quarantined content: never the product's own banner.
std::string Restorable(std::string_view quarantined);
// Writes restored content (from Restorable) into f. A file the enforcer renamed away comes back
// with the owner and mode that its renamed copy kept.
Status WriteRestored(const safeio::Pinned& f, std::string_view restored);
// A flagged change loses: the trusted snapshot goes back into the file. A file without a snapshot
// was new; it is neutralised the way the enforcer does it, renamed with its bytes kept behind the
// banner. current: what the file holds now (already checked with Unchanged). Returns what was done.
Result<std::string> RevertFlagged(const vault::Vault& v, const safeio::Pinned& f, const decisions::Record& r,
                                  const std::string& current, const Clock& clock);

}  // namespace wm::settle
