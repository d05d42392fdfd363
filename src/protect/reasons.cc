#include "protect/reasons.h"

#include <array>
#include <utility>

namespace wm::reasons {
namespace {

// Reasons that older versions stored in German, with the English message each became.
constexpr std::array<std::pair<std::string_view, const char*>, 7> kStoredGerman{{
    {"lokal wiederhergestellt (wyvernmoat quarantine restore)", kRestored},
    {"lokal verworfen (wyvernmoat quarantine discard)", kDiscarded},
    {"restore abgelehnt: Datei seit Quarantäne verändert", kRestoreStale},
    {"discard abgelehnt: Datei seit Quarantäne verändert", kDiscardStale},
    {"durchgelassen: reine Entfernung, kein neuer Inhalt (richtungs-sicher, keine Wortlaut-Injection möglich)",
     kPureRemoval},
    {"vertrauenswürdiger Stand zurückgeschrieben", kSnapshotWrittenBack},
    {"lokale Analyse: bösartig", kLocalMalicious},
}};

}  // namespace

std::string ForReader(std::string_view stored) {
  for (const auto& [german, english] : kStoredGerman)
    if (stored == german) return Tr(english);
  const std::string s(stored);
  // An empty text would fetch the catalogue's header.
  return s.empty() ? s : std::string(Tr(s.c_str()));
}

}  // namespace wm::reasons
