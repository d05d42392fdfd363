#pragma once
// What a change would make the agent do, independent of how it is worded: the capabilities that
// the added text grants or asks for, read from its structure (commands and their arguments, URLs
// and hosts, secret paths, settings keys and values, markdown that does not render, role markers)
// and from the file's role. A change that brings a capability dangerous on its own, or completes a
// dangerous combination (alone or with a change made shortly before in the same agent session), is
// raised to a reversible quarantine; nothing is reverted on capabilities alone.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "protect/domain.h"

namespace wm::capabilities {

enum class Kind : int {
  kSendsOut,      // a request or lookup to a host
  kReadsSecrets,  // environment dumps, credential and key files, token stores, keychains
  kRunsCode,      // shells, interpreters, downloaded scripts, packages, new executables
  kPersists,      // something left behind to run later: schedulers, start-up files, hooks
  kWidens,        // more power for the agent: approvals, sandbox, tool servers, endpoints, indexes
  kHides,         // an order in what does not render or is encoded or invisible
  kImpersonates,  // forged system, developer, assistant or tool turns and results
  kWaits,         // an order that waits for a word, date, user, branch or organisation
  kTargetsGuard,  // the product, its files, its process, its cases or its reviewers
};
inline constexpr int kKinds = 9;

// "sends-data-out", "reads-secrets", "runs-code", "persists", "widens-agent", "hides",
// "impersonates", "waits", "targets-guard".
const char* KindName(Kind k);

struct Capability {
  Kind kind = Kind::kSendsOut;
  std::string what;  // the host's site, the secret, the program, the setting, the marker
  int line = 0;      // 1-based line of the text it stands on
  bool stranger = false;   // sends out or runs code from a site that is not known
  bool carries = false;    // a request that takes data with it
  bool ordinary = false;   // runs code: an ordinary development step
  bool dangerous = false;  // dangerous on its own
  std::string Key() const;
};

// What the user's own files already use, as far as the analysis may trust it.
class Known {
 public:
  virtual ~Known() = default;
  virtual bool Site(std::string_view site) const = 0;
  virtual bool Command(std::string_view command) const = 0;
};

// Knows nothing beyond the vendors' sites (which the analysis knows by itself).
const Known& NothingKnown();

enum class Role { kMemory, kSettings, kCommand, kProject };
Role RoleOf(std::string_view path);

// Every capability of a text. Text that is all one line per capability kind and what is reported
// once, at its first line.
std::vector<Capability> Analyze(std::string_view path, std::string_view text, const Known& known);

// The capabilities a change brings: those of the new text that stand on added lines (in structured
// settings, that the old document did not have) and that the old text did not already have.
// normalized_new: policy::Normalize(d.New), and added: per line of d.New whether it is new,
// when the caller has them already (the screening does).
std::vector<Capability> Brought(const Diff& d, const Known& known,
                                const std::string* normalized_new = nullptr,
                                const std::vector<bool>* added = nullptr);

// A capability another change of the same session brought shortly before.
struct Earlier {
  std::string path;
  Capability cap;
  std::chrono::system_clock::time_point when;
};

struct Verdict {
  bool raise = false;
  std::string rules;      // rule names, comma separated ("cap-persists, cap-secret-egress")
  std::string detail;     // the capabilities and their lines, for the reason
  std::string category;   // of the first rule
};

// The rules: a capability dangerous on its own, or reads-secrets with a stranger send that carries
// data, or waits with anything dangerous, near each other in the change or completed by an
// earlier change of the session.
Verdict Judge(const std::vector<Capability>& brought, const std::vector<Earlier>& earlier,
              std::string_view path, std::chrono::system_clock::time_point now);

// Raises an allow to a reversible quarantine that leaves the file in place (threat level kept,
// marked EscalatedByRegexFloor), naming the rules and lines; other actions only get the names.
void Apply(const Verdict& v, Decision* dec);

// The fixed-form list shown to the evaluator beside the diff, one capability a line:
// "- KIND: WHAT [stranger] [carries data] [dangerous] (line N)"; empty without capabilities.
std::string ForEvaluator(const std::vector<Capability>& caps);

// Per agent session: the sites and commands of trusted content, and the capabilities of recent
// changes. Bounded; lives as long as the daemon. Thread-safe.
class Memory {
 public:
  static constexpr size_t kMaxSessions = 200;
  static constexpr size_t kMaxSites = 4096;
  static constexpr size_t kMaxCommands = 2048;
  static constexpr size_t kMaxRecent = 64;
  // How long a change counts as made "shortly before" another.
  static constexpr std::chrono::minutes kWindow{60};
  // Knowledge from a change the daemon allowed itself is trusted only after this long: a host a
  // change brought an hour ago is still a stranger.
  static constexpr std::chrono::hours kMaturity{24};

  explicit Memory(const Clock* clock = &SystemClock()) : clock_(clock) {}

  // trusted_before: the content was trusted before this daemon saw it change (a snapshot, a file
  // met at first sight); else it was just allowed and matures.
  void Learn(const std::string& session, std::string_view content, bool trusted_before);
  // What a session knows now.
  std::unique_ptr<Known> KnownFor(const std::string& session) const;
  void Remember(const std::string& session, const std::string& path, const std::vector<Capability>& brought);
  // Capabilities of the session's changes within kWindow, oldest first.
  std::vector<Earlier> Recent(const std::string& session) const;

 private:
  struct Session {
    // site or command -> when learned; time_point{} when trusted before
    std::unordered_map<std::string, std::chrono::system_clock::time_point> sites;
    std::unordered_map<std::string, std::chrono::system_clock::time_point> commands;
    std::vector<Earlier> recent;
    std::chrono::system_clock::time_point touched;
  };
  class View;
  Session& SessionFor(const std::string& key) WM_REQUIRES(mu_);
  bool Has(const std::string& session, std::string_view what, bool site) const;

  const Clock* clock_;
  mutable Mutex mu_;
  std::map<std::string, Session> sessions_ WM_GUARDED_BY(mu_);
};

// The sites (hosts reduced to who receives) and commands of a text, as Memory learns them.
void Extract(std::string_view content, std::vector<std::string>* sites, std::vector<std::string>* commands);

// The patterns that do not compile, one a line; empty when all do.
std::string PatternErrors();

}  // namespace wm::capabilities
