// "audit.log": one line through ParseAuditEntry, the whole file through Vault::AuditEntries; what
// was read must survive being written and read again.
#include "fuzz.h"
#include "protect/vault.h"

namespace {

using wm::vault::AuditEntry;

// Parses the input once as a single entry and once as a whole log file, and sends each entry
// obtained through RoundTrip. That writes the entry as JSON, parses it into a fresh AuditEntry and
// compares the two field by field with Same. Input that does not parse is accepted.
bool Same(const AuditEntry& a, const AuditEntry& b) {
  return a.Ts == b.Ts && a.Action == b.Action && a.Path == b.Path && a.Reason == b.Reason &&
         a.Danger == b.Danger && a.AppId == b.AppId && a.Agent == b.Agent && a.Category == b.Category &&
         a.ThreatLevel == b.ThreatLevel && a.Evidence == b.Evidence && a.Grounded == b.Grounded;
}

void RoundTrip(const AuditEntry& e) {
  AuditEntry again;
  wm::fuzz::Check(wm::vault::ParseAuditEntry(wm::vault::AuditEntryJSON(e), &again), "written entry parses");
  wm::fuzz::Check(Same(e, again), "entry survives a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Opened once per process; each input then replaces the log file inside this one vault.
  static const wm::vault::Vault vault = *wm::vault::Vault::Open(wm::fuzz::ScratchDir() + "/vault");
  std::string_view in = wm::fuzz::Input(data, size);
  AuditEntry e;
  if (wm::vault::ParseAuditEntry(in, &e)) RoundTrip(e);
  wm::fuzz::PutFile(vault.AuditLogPath(), in);
  if (auto all = vault.AuditEntries(); all) {
    for (const auto& entry : *all) RoundTrip(entry);
  }
  return 0;
}
