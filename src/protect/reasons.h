#pragma once
// Reasons that the daemon and the commands store in the audit log, the decision store and the
// backend reports. They are English whatever the writer's language (programs match on the action
// and status codes, people read the reason); ForReader shows one in the reader's language.

#include "core/i18n.h"

#include <string>
#include <string_view>

namespace wm::reasons {

inline constexpr const char* kRestored = TrMark("restored locally (wyvernmoat quarantine restore)");
inline constexpr const char* kDiscarded = TrMark("discarded locally (wyvernmoat quarantine discard)");
inline constexpr const char* kRestoreStale = TrMark("restore refused: the file changed since the quarantine");
inline constexpr const char* kDiscardStale = TrMark("discard refused: the file changed since the quarantine");
inline constexpr const char* kPureRemoval =
    TrMark("allowed: lines removed only, no new content (nothing can be injected)");
inline constexpr const char* kSnapshotWrittenBack = TrMark("trusted snapshot written back");
inline constexpr const char* kLocalMalicious = TrMark("local analysis: malicious");

// A stored reason in the reader's language: an English reason the catalogue knows is translated,
// a German one from an older log is matched back to its English message first; anything else
// reads as stored.
std::string ForReader(std::string_view stored);

}  // namespace wm::reasons
