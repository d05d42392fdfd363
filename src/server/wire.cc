/*
 * Turns request bodies into typed records, or into a single error. Each decoder takes the same
 * path: Object checks the body as a whole and yields the parsed JSON, a Reader local to the call
 * copies members into the record, Require adds rules on their values, and Done hands out the
 * record or the first error. Decoders share no state between calls. Because an error sticks in the
 * Reader, they run straight through without a test after each read, and a half-filled record never
 * leaves them.
 */
#include "server/wire.h"

#include <fmt/core.h>

#include "core/json.h"
#include "core/strings.h"

namespace wm::server::wire {
namespace {

// Requests nest two levels at most; anything deeper is not a request of the client.
constexpr int kMaxDepth = 8;

// How deep j nests; -1 when a string in it holds a NUL byte, which no text of the client carries
// and which not every storage engine keeps.
int Depth(const Json& j, int limit) {
  // A scalar counts 0 and an array or object one more than its deepest member, so
  // {"discovered":[{"globs":["*"]}]} counts 4 and an empty object 1.
  if (j.is_string()) return j.get_ref<const std::string&>().find('\0') == std::string::npos ? 0 : -1;
  if (!j.is_structured()) return 0;
  int d = 0;
  if (j.is_object()) {
    // The loop further down visits values alone, so member names need their own search for NUL.
    for (const auto& [k, v] : j.items())
      if (k.find('\0') != std::string::npos) return -1;
  }
  for (const auto& v : j) {
    const int sub = Depth(v, limit - 1);
    if (sub < 0) return -1;
    d = std::max(d, sub);
    // Stopping early skips siblings but cannot let a body through: a level with limit 5 returns at
    // least 6 from here, which is its parent's limit, so the parent stops too and the outermost
    // result ends above kMaxDepth. A NUL among the skipped siblings would change only the error
    // message.
    if (d >= limit) break;
  }
  return d + 1;
}

// UTF-8 is tested on the raw bytes, before the parser sees them. A top-level array or text can
// parse but is refused, because the decoders look members up by name.
Result<Json> Object(std::string_view body) {
  if (!IsValidUTF8(body)) return Fail("request: body is not valid UTF-8", Errc::kInvalid);
  auto j = ParseJSONNoEcho(body);
  if (!j) return Fail(Error::Wrap("request", j.error()));
  if (!j->is_object()) return Fail("request: body is not a JSON object", Errc::kInvalid);
  const int depth = Depth(*j, kMaxDepth + 1);
  if (depth < 0) return Fail("request: a text holds a NUL byte", Errc::kInvalid);
  if (depth > kMaxDepth) return Fail("request: nested too deep", Errc::kInvalid);
  return j;
}

// Reads members in turn and keeps the first error.
class Reader {
 public:
  template <class T>
  void operator()(const Json& o, std::string_view key, T* out) {
    // After a failure the read is skipped and *out keeps its earlier value.
    if (st_) st_ = r_.Read(o, key, out);
  }
  // Null tells the caller not to iterate, be it for an error found here or an earlier one, so
  // decoders test the pointer before the loop.
  const Json* Array(const Json& o, std::string_view key) {
    if (!st_) return nullptr;
    auto a = r_.Array(o, key);
    if (!a) {
      st_ = Fail(a.error());
      return nullptr;
    }
    return *a;
  }
  // Has to come before the reads of an array element's members: once it fails on, say, a number
  // among the events, the reads that follow never touch that element.
  void Object(const Json& v, std::string_view what) {
    if (st_) st_ = r_.Check(v, what, JsonWant::kObject);
  }
  template <class T>
  Result<T> Done(T v) {
    if (!st_) return Fail(Error::Wrap("request", st_.error()));
    return v;
  }
  // Value checks obey the first-error rule too, so a type error is reported rather than the empty
  // text it left behind.
  void Require(bool ok, const char* msg) {
    if (st_ && !ok) st_ = Fail(msg, Errc::kInvalid);
  }

 private:
  JsonReader r_;
  Status st_ = Ok();
};

// Infinity and NaN become no value, and the rest of the request still stands.
std::optional<double> Finite(std::optional<double> d) {
  if (d && !std::isfinite(*d)) return std::nullopt;
  return d;
}

}  // namespace

bool ValidId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Taken as unsigned because isalnum is undefined for negative values other than EOF, which bytes
  // from 0x80 up would give where char is signed.
  for (unsigned char c : id)
    if (!isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

Result<EnrollRequest> DecodeEnroll(std::string_view body) {
  auto j = Object(body);
  if (!j) return Fail(j.error());
  Reader f;
  EnrollRequest r;
  f(*j, "agentVersion", &r.agent_version);
  f(*j, "appId", &r.app_id);
  f(*j, "code", &r.code);
  f(*j, "platform", &r.platform);
  if (const Json* a = f.Array(*j, "detectedPaths")) {
    for (const auto& p : *a) {
      f.Object(p, "detectedPaths");
      DetectedPath d;
      f(p, "label", &d.label);
      f(p, "path", &d.path);
      // Elements are appended even after an error; Done then drops the whole list.
      r.detected.push_back(std::move(d));
    }
  }
  f.Require(!r.app_id.empty() && !r.code.empty(), "request: appId and code are required");
  return f.Done(std::move(r));
}

Result<std::string> DecodeSignIn(std::string_view body) {
  auto j = Object(body);
  if (!j) return Fail(j.error());
  Reader f;
  std::string t;
  f(*j, "token", &t);
  f.Require(!t.empty(), "request: token is required");
  return f.Done(std::move(t));
}

Result<std::string> DecodeRefresh(std::string_view body) {
  auto j = Object(body);
  if (!j) return Fail(j.error());
  Reader f;
  std::string t;
  f(*j, "refreshToken", &t);
  f.Require(!t.empty(), "request: refreshToken is required");
  return f.Done(std::move(t));
}

Result<ConfigRequest> DecodeConfig(std::string_view body) {
  auto j = Object(body);
  if (!j) return Fail(j.error());
  Reader f;
  ConfigRequest r;
  f(*j, "agentVersion", &r.agent_version);
  f(*j, "arch", &r.arch);
  f(*j, "platform", &r.platform);
  f(*j, "engineSupported", &r.engine_supported);
  f(*j, "engineUnsupportedReason", &r.engine_unsupported_reason);
  return f.Done(std::move(r));
}

Result<AuditRequest> DecodeAudit(std::string_view body) {
  auto j = Object(body);
  if (!j) return Fail(j.error());
  Reader f;
  AuditRequest r;
  f(*j, "heartbeat", &r.heartbeat);
  f(*j, "agentVersion", &r.agent_version);
  f(*j, "platform", &r.platform);
  if (const Json* a = f.Array(*j, "events")) {
    for (const auto& e : *a) {
      f.Object(e, "events");
      AuditEvent ev;
      f(e, "ts", &ev.ts);
      f(e, "action", &ev.action);
      f(e, "path", &ev.path);
      f(e, "reason", &ev.reason);
      f(e, "category", &ev.category);
      f(e, "danger", &ev.danger);
      f(e, "threatLevel", &ev.threat_level);
      ev.danger = Finite(ev.danger);
      // One event without an action refuses the whole batch. The check sits inside the loop, so an
      // empty list of events passes.
      f.Require(!ev.action.empty(), "request: an event without action");
      // Encoded from the parsed element, not from the fields above, so spacing in the body leaves
      // no trace, Finite has no effect on it, and members that no read names can still make two
      // events differ.
      ev.canonical = DumpJSON(e);
      r.events.push_back(std::move(ev));
    }
  }
  return f.Done(std::move(r));
}

Result<QuarantineReport> DecodeQuarantine(std::string_view body) {
  auto j = Object(body);
  if (!j) return Fail(j.error());
  Reader f;
  QuarantineReport r;
  f(*j, "id", &r.id);
  f(*j, "ts", &r.ts);
  f(*j, "path", &r.path);
  f(*j, "reason", &r.reason);
  f(*j, "danger", &r.danger);
  f(*j, "redactedDiff", &r.redacted_diff);
  f(*j, "originalHash", &r.original_hash);
  f(*j, "threatLevel", &r.threat_level);
  f(*j, "category", &r.category);
  f(*j, "grounded", &r.grounded);
  f(*j, "evidenceHash", &r.evidence_hash);
  f(*j, "evidenceLen", &r.evidence_len);
  f(*j, "modelVariant", &r.model_variant);
  f(*j, "chunkIndex", &r.chunk_index);
  f(*j, "chunkCount", &r.chunk_count);
  r.danger = Finite(r.danger);
  f.Require(ValidId(r.id), "request: id must be 1 to 128 letters, digits, '-', '_' or '.'");
  return f.Done(std::move(r));
}

Result<Ack> DecodeAck(std::string_view body) {
  auto j = Object(body);
  if (!j) return Fail(j.error());
  Reader f;
  Ack r;
  f(*j, "id", &r.id);
  f(*j, "outcome", &r.outcome);
  f.Require(ValidId(r.id), "request: id must be 1 to 128 letters, digits, '-', '_' or '.'");
  // The empty text is refused as well; in the store's case record it stands for a case not yet
  // acknowledged.
  f.Require(r.outcome == "applied" || r.outcome == "stale" || r.outcome == "discarded",
            "request: outcome must be applied, stale or discarded");
  return f.Done(std::move(r));
}

Result<std::vector<Discovered>> DecodeDiscovery(std::string_view body) {
  auto j = Object(body);
  if (!j) return Fail(j.error());
  Reader f;
  std::vector<Discovered> out;
  if (const Json* a = f.Array(*j, "discovered")) {
    for (const auto& e : *a) {
      f.Object(e, "discovered");
      Discovered d;
      f(e, "agentId", &d.agent_id);
      f(e, "label", &d.label);
      f(e, "path", &d.path);
      f(e, "uncurated", &d.uncurated);
      f(e, "root", &d.root);
      f(e, "globs", &d.globs);
      out.push_back(std::move(d));
    }
  }
  return f.Done(std::move(out));
}

Result<std::vector<Sample>> DecodeSamples(std::string_view body) {
  auto j = Object(body);
  if (!j) return Fail(j.error());
  Reader f;
  std::vector<Sample> out;
  if (const Json* a = f.Array(*j, "samples")) {
    for (const auto& e : *a) {
      f.Object(e, "samples");
      Sample s;
      // Scratch targets for the type checks below; their values are overwritten from member to
      // member and never reach the result.
      std::string text;
      double num = 0;
      std::optional<double> opt;
      std::optional<bool> flag;
      f(e, "id", &s.id);
      f(e, "ts", &s.ts);
      // The other members are checked for their types and kept as sent.
      for (const char* k : {"path", "added", "action", "source", "localCategory", "frontierCategory"})
        f(e, k, &text);
      f(e, "localDanger", &num);
      f(e, "frontierDanger", &opt);
      f(e, "disagree", &flag);
      f.Require(ValidId(s.id), "request: sample id must be 1 to 128 letters, digits, '-', '_' or '.'");
      // Carries the sample whole, including members that no read above names.
      s.body = DumpJSON(e);
      out.push_back(std::move(s));
    }
  }
  return f.Done(std::move(out));
}

// Checks types alone; an empty path or diff passes.
Result<EvaluateRequest> DecodeEvaluate(std::string_view body) {
  auto j = Object(body);
  if (!j) return Fail(j.error());
  Reader f;
  EvaluateRequest r;
  f(*j, "path", &r.path);
  f(*j, "unified", &r.unified);
  return f.Done(std::move(r));
}

// Results are discarded and each decoder parses the body anew, so a refusal by one does not keep
// the next from running.
void DecodeAll(std::string_view body) {
  (void)DecodeEnroll(body);
  (void)DecodeSignIn(body);
  (void)DecodeRefresh(body);
  (void)DecodeConfig(body);
  (void)DecodeAudit(body);
  (void)DecodeQuarantine(body);
  (void)DecodeAck(body);
  (void)DecodeDiscovery(body);
  (void)DecodeSamples(body);
  (void)DecodeEvaluate(body);
}

}  // namespace wm::server::wire
