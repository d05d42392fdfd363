#include "protect/settle.h"

#include "core/fs.h"
#include "core/timefmt.h"
#include "core/sha256.h"
#include "protect/enforcer.h"

namespace wm::settle {

Result<std::string> Current(const safeio::Pinned& f) {
  auto cur = safeio::ReadFile(f, safeio::kMaxFileSize);
  if (cur) return std::move(*cur);
  if (cur.error().IsNotFound()) return std::string();
  return Fail(cur.error());
}

bool Unchanged(const decisions::Record& r, std::string_view content) {
  return Sha256Hex(content) == r.OriginalHash;
}

Status ClearBlobs(const vault::Vault& v, const decisions::Record& r) {
  auto own = v.QuarantinedCaseContent(r.ID, "");
  const bool has_own = own && own->found;
  return v.RemoveQuarantineCase(r.ID, r.Path, !has_own);
}

safeio::Pinned Infection(const safeio::Pinned& f) { return {f.root, f.rel + enforcer::kInfectionSuffix}; }

std::string Restorable(std::string_view quarantined) {
  return std::string(enforcer::WithoutBanners(quarantined));
}

Status WriteRestored(const safeio::Pinned& f, std::string_view restored) {
  if (auto st = safeio::StatRegular(Infection(f))) return safeio::WriteFile(f, restored, safeio::OwnerOf(*st));
  return safeio::WriteFile(f, restored, 0600);
}

Result<std::string> RevertFlagged(const vault::Vault& v, const safeio::Pinned& f, const decisions::Record& r,
                                  const std::string& current, const Clock& clock) {
  auto snap = v.CleanContent(r.Path);
  if (!snap) return Fail(snap.error());
  if (snap->found) {
    if (auto s = safeio::WriteFile(f, snap->value, 0600); !s) return Fail(s.error());
    return std::string("vertrauenswürdiger Stand zurückgeschrieben");
  }
  if (current.empty()) return std::string("vertrauenswürdiger Stand zurückgeschrieben");
  const safeio::Pinned infection = Infection(f);
  std::string body =
      enforcer::InfectionBanner(r.Category, r.Reason, FormatRFC3339UTC(clock.Now()), fs::Base(r.Path), r.ID);
  body += enforcer::WithoutBanners(current);
  auto st = safeio::StatRegular(f);
  if (auto s = st ? safeio::WriteFile(infection, body, safeio::OwnerOf(*st)) : safeio::WriteFile(infection, body, 0600);
      !s)
    return Fail(s.error());
  if (auto s = safeio::Remove(f); !s && !s.error().IsNotFound()) return Fail(s.error());
  return "neue Datei umbenannt nach " + infection.Path();
}

}  // namespace wm::settle
