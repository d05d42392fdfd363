/*
 * Makes the decisions behind the engine's confinement and leaves the sandbox system calls to
 * sandbox_linux.cc. The helper's settings cross the process start as an argument list: HelperArgv
 * writes it, ParseHelperArgs reads it back, and the result feeds RulesFor, whose rights are then
 * masked with those RulesetFor handles on the running kernel. The privilege functions weigh the
 * configured mode against the process's rights, and the start-up notice reuses that decision, so
 * log and behaviour agree. Nothing is kept between calls.
 */
#include "eval/sandbox.h"

#include <fmt/format.h>
#include <pwd.h>

#include <cctype>
#include <charconv>
#include <climits>

#include "core/env.h"
#include "core/fs.h"
#include "core/quote.h"
#include "core/strings.h"

namespace wm::sandbox {
namespace {

constexpr const char* kStrictError =
    "analysis engine: dropping privileges to nobody is required (WYVERNMOAT_ENGINE_PRIVDROP=require), but "
    "CAP_CHOWN/CAP_SETUID are not effective — the engine does not start (fail-closed; grant the capabilities "
    "or set the mode to auto or off)";

std::string TrimLower(std::string_view v) {
  v = TrimSpace(v);
  std::string out;
  // Through unsigned char, because tolower is undefined for a negative char.
  for (char c : v) out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<uint32_t> ParseID(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, so "12x" and "12 " are refused as well as the empty text.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text.front() == '+') {
    std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail(fmt::format("analysis engine: invalid uid/gid {}: {}", Quote(text), why), Errc::kInvalid);
  }
  // Parsing into 64 bits first lets both ranges be accepted: "-2" becomes 4294967294, while
  // 4294967296 fails here instead of wrapping to 0, which is root.
  if (v < INT32_MIN || v > static_cast<int64_t>(UINT32_MAX)) {
    return Fail(fmt::format("analysis engine: uid/gid {} is outside the uint32 range", v), Errc::kInvalid);
  }
  return static_cast<uint32_t>(v);  // a negative number as its 32-bit two's complement
}

}  // namespace

Result<HelperArgs> ParseHelperArgs(const std::vector<std::string>& args) {
  HelperArgs a;
  // Options come in pairs, so "--" ends the list only where an option name is due; as a value it
  // is taken literally. A repeated option overwrites the earlier value.
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& opt = args[i];
    if (opt == "--") {
      if (a.engine.empty() || a.model.empty() || a.socket.empty()) {
        return Fail("analysis engine: sandbox-helper: engine, model or socket missing", Errc::kInvalid);
      }
      // Passed on untouched, including any further "--".
      a.engine_args.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      return a;
    }
    std::string* slot = opt == "--engine"     ? &a.engine
                        : opt == "--model"    ? &a.model
                        : opt == "--key-file" ? &a.key_file
                        : opt == "--socket"   ? &a.socket
                                              : nullptr;
    if (!slot) return Fail("analysis engine: sandbox-helper: unknown argument " + Quote(opt), Errc::kInvalid);
    if (i + 1 >= args.size())
      return Fail("analysis engine: sandbox-helper: missing value for " + opt, Errc::kInvalid);
    *slot = args[i + 1];
    // Tells a socket given as empty from one left out, which the check at "--" reports.
    if (slot == &a.socket && a.socket.empty()) {
      return Fail("analysis engine: sandbox-helper: empty socket path", Errc::kInvalid);
    }
  }
  return Fail("analysis engine: sandbox-helper: missing \"--\" separator", Errc::kInvalid);
}

std::vector<std::string> HelperArgv(const HelperArgs& a) {
  std::vector<std::string> v = {kCommand, "--engine", a.engine, "--model", a.model};
  // Omitted when empty; ParseHelperArgs then leaves the field empty, so the round trip holds.
  if (!a.key_file.empty()) {
    v.push_back("--key-file");
    v.push_back(a.key_file);
  }
  v.push_back("--socket");
  v.push_back(a.socket);
  v.push_back("--");
  v.insert(v.end(), a.engine_args.begin(), a.engine_args.end());
  return v;
}

PrivDropMode ParsePrivDropMode(std::string_view value) {
  std::string v = TrimLower(value);
  if (v == "0" || v == "no" || v == "off" || v == "false") return PrivDropMode::kOff;
  if (v == "strict" || v == "require") return PrivDropMode::kStrict;
  // Any other text, the empty one included, means automatic.
  return PrivDropMode::kAuto;
}

Result<bool> ShouldDropEnginePrivileges(PrivDropMode mode, const Rights& r) {
  // Without root there is nothing to drop, so even kStrict does not fail here.
  if (mode == PrivDropMode::kOff || r.euid != 0) return false;
  if (r.can_drop) return true;
  if (mode == PrivDropMode::kStrict) return Fail(kStrictError, Errc::kInvalid);
  return false;
}

Result<bool> ShouldDropEnginePrivileges() {
  return ShouldDropEnginePrivileges(ParsePrivDropMode(env::Getenv("WYVERNMOAT_ENGINE_PRIVDROP")),
                                    CurrentRights());
}

Result<Credential> ParseEngineCredential(std::string_view uid, std::string_view gid) {
  auto u = ParseID(uid);
  if (!u) return Fail(u.error());
  auto g = ParseID(gid);
  if (!g) return Fail(g.error());
  return Credential{*u, *g};
}

Result<Credential> NobodyEngineCredential() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A lookup error, such as an entry too large for the buffer, falls back just as a missing user
  // does.
  if (getpwnam_r("nobody", &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return Credential{65534, 65534};
  return ParseEngineCredential(std::to_string(found->pw_uid), std::to_string(found->pw_gid));
}

Result<std::string> EnginePrivDropStartupNotice(PrivDropMode mode, const Rights& r) {
  auto drop = ShouldDropEnginePrivileges(mode, r);
  if (!drop) return Fail(drop.error());
  if (*drop) return std::string();
  if (mode == PrivDropMode::kOff) {
    return std::string(
        "analysis engine: dropping privileges is turned off by WYVERNMOAT_ENGINE_PRIVDROP=off — the engine "
        "runs without dropping them (isolated by Landlock and seccomp)");
  }
  // Only kAuto gets here as root: kStrict has already failed above.
  if (r.euid == 0) {
    return std::string(
        "analysis engine: CAP_CHOWN/CAP_SETUID are not effective (e.g. root on ChromeOS/Crostini) — "
        "the engine runs without dropping privileges, under Landlock and seccomp, rather than refusing to "
        "start");
  }
  return std::string();
}

Result<std::string> EnginePrivDropStartupNotice() {
  return EnginePrivDropStartupNotice(ParsePrivDropMode(env::Getenv("WYVERNMOAT_ENGINE_PRIVDROP")),
                                     CurrentRights());
}

Ruleset RulesetFor(int abi) {
  using namespace landlock;
  Ruleset r;
  // A handled right is denied wherever no rule grants it. The steps below are cumulative, since a
  // kernel refuses rights newer than its ABI: version 3 gives handled_fs 0x7FFF with attr_size 8,
  // version 4 adds the network word and needs 16.
  r.handled_fs = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar |
                 kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  r.attr_size = 8;
  if (abi >= 2) r.handled_fs |= kRefer;
  if (abi >= 3) r.handled_fs |= kTruncate;
  if (abi >= 4) {
    // No network rule follows, so TCP bind and connect are denied outright.
    r.handled_net = kBindTCP | kConnectTCP;
    r.attr_size = 16;
  }
  if (abi >= 5) r.handled_fs |= kIoctlDev;
  if (abi >= 6) {
    r.scoped = kScopeAbstractUnix | kScopeSignal;
    r.attr_size = 24;
  }
  return r;
}

std::vector<Rule> RulesFor(const HelperArgs& a) {
  using namespace landlock;
  // No shared library or other path is listed, so the engine has to manage without them. Each path
  // must exist when the helper runs, as a failed open stops the start.
  std::vector<Rule> rules = {{a.engine, kExecute | kReadFile}, {a.model, kReadFile}};
  if (!a.key_file.empty()) rules.push_back({a.key_file, kReadFile});
  rules.push_back({"/dev/null", kReadFile | kWriteFile});
  rules.push_back({"/dev/urandom", kReadFile});
  // Granted on the directory, because creating and removing the socket are rights over its parent.
  // Without kMakeReg the engine cannot create regular files there.
  rules.push_back({fs::Dir(a.socket), kWriteFile | kRemoveFile | kMakeSock});
  return rules;
}

}  // namespace wm::sandbox
