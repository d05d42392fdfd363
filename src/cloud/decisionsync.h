#pragma once
// Decision sync: uploads each open quarantine case once, fetches the administrators' decisions on
// them, carries each out on this device (an approved change wins, a discarded one loses) and
// acknowledges it with its local outcome. A decision is carried out only on a case this device
// opened and only at that case's recorded path; the backend's reply names ids and statuses, never
// paths.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cloud/backend.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "protect/decisions.h"
#include "protect/enforcer.h"
#include "protect/safeio.h"
#include "protect/vault.h"

namespace wm::decisionsync {

inline constexpr auto kInterval = std::chrono::seconds(300);

// Runs fn on the task that judges files, with the pinned roots of the round in progress, so that
// no judgement interleaves with the writes of a decision; false when ctx ended before fn could run.
using Executor =
    std::function<bool(const Context& ctx, const std::function<void(const safeio::Resolver&)>& fn)>;

class Syncer {
 public:
  // notifier may be null.
  Syncer(backend::Client* client, const vault::Vault* v, const decisions::Store* store, Executor exec,
         std::shared_ptr<enforcer::Notifier> notifier, const Clock* clock = &SystemClock());

  // One pass: upload the open cases not yet uploaded, then carry out and acknowledge the decisions.
  // Fails only when the store cannot be read or the decisions cannot be fetched.
  // REQUIRES: passes never overlap.
  Status Sync(const Context& ctx);

 private:
  void UploadPending(const Context& ctx, const std::map<std::string, decisions::Record>& all);
  Status ApplyResolved(const Context& ctx, std::map<std::string, decisions::Record>& all);
  // The local outcome of a decision on a pending case; empty when it could not be carried out now
  // (the pass ended before the round took it).
  std::string Carry(const Context& ctx, const decisions::Record& r, const std::string& status);
  std::string Approve(const safeio::Resolver& pin, const decisions::Record& r);
  std::string Discard(const safeio::Resolver& pin, const decisions::Record& r);
  void ClearBlobs(const decisions::Record& r);
  void Report(const decisions::Record& r, const std::string& outcome, const std::string& reason);

  backend::Client* client_;
  const vault::Vault* vault_;
  const decisions::Store* store_;
  const Executor exec_;
  const std::shared_ptr<enforcer::Notifier> notifier_;
  const Clock* clock_;
};

}  // namespace wm::decisionsync
