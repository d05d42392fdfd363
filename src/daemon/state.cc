/*
 * Limits recovery reloads by keeping the time of each grant in a JSON file below the data
 * directory. A request drops the times that have left the window, counts the rest and, if there is
 * room, writes the list back with its own time added before it returns true, so a restart right
 * after the grant still finds it. A reset deletes the file, which gives back the whole budget.
 */
#include "daemon/state.h"
#include "core/i18n.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "core/fs.h"
#include "core/quote.h"
#include "core/timefmt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"

namespace wm::daemon {
namespace {

constexpr int kMaxReloads = 5;
constexpr std::chrono::hours kWindow{1};

std::mutex& BudgetMu() {
  static std::mutex mu;
  return mu;
}

std::string BudgetPath(const std::string& dir) { return fs::Join(dir, "recovery-reloads.json"); }

std::vector<int64_t> ReadHistory(const std::string& path) {
  std::vector<int64_t> out;
  auto data = fs::ReadFile(path, 1 << 20);
  if (!data) return out;
  auto j = ParseJSON(*data);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j) {
    // One element that is no integer discards the times already read too, so such a file counts as
    // an empty history.
    if (!v.is_number_integer()) return {};
    out.push_back(v.get<int64_t>());
  }
  return out;
}

}  // namespace

bool RecoveryReloadBudgetAllow(const std::string& data_dir, const Clock& clock) {
  std::lock_guard l(BudgetMu());
  const std::string path = BudgetPath(data_dir);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  const int64_t cutoff = now - std::chrono::duration_cast<std::chrono::nanoseconds>(kWindow).count();
  std::vector<int64_t> kept;
  for (int64_t t : ReadHistory(path))
    if (t > cutoff) kept.push_back(t);
  // With four times left this request becomes the fifth and may pass; with five it is refused. A
  // refusal is not recorded, so repeated requests do not prolong the wait.
  if (kept.size() >= kMaxReloads) {
    log::Print(Trf("recovery-reload-budget used up ({}/{}) \u2014 staying quietly fail-closed instead of a restart loop",
                   kMaxReloads, FormatDuration(kWindow)));
    return false;
  }
  kept.push_back(now);
  Json arr = Json::array();
  for (int64_t t : kept) arr.push_back(t);
  Status st = fs::MkdirAll(data_dir, 0700);
  // The rename swaps in the complete new list, so a failed write leaves the previous one in place.
  if (st) st = fs::WriteFile(path + ".tmp", DumpJSON(arr), 0600);
  if (st && ::rename((path + ".tmp").c_str(), path.c_str()) != 0) st = Fail(Error::FromErrno("rename", path, errno));
  // A grant that could not be recorded would escape the count, so it is refused.
  if (!st) {
    log::Print(Trf("recovery-reload-budget: the state cannot be written ({}) \u2014 no reload (fail-safe)", st.error().message()));
    return false;
  }
  return true;
}

void RecoveryReloadBudgetReset(const std::string& data_dir) {
  std::lock_guard l(BudgetMu());
  const std::string path = BudgetPath(data_dir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::Print(Trf("recovery-reload-budget: reset (removing {}) failed (harmless): {}", Quote(path),
                   Error::FromErrno("remove", path, errno).message()));
  }
}

}  // namespace wm::daemon
