/*
 * Decides whether detections may be exported to an OTLP/HTTP collector and in how much detail,
 * then sends them in the background. Telemetry::Apply drives the configuration side: Gate::Apply
 * picks the local or remote profile through ResolveWithLocal and reports changes, and
 * Holder::ForRound keeps, replaces or closes the Exporter to match. On the data side
 * Holder::ExportDetection passes a detection to the current Exporter's queue, whose own thread
 * collects batches, renders them with BuildBody and posts them. Holder's mutex guards the current
 * exporter, and a replaced one drains on a separate thread. Shutdown closes the queue, waits a
 * limited time, cancels the request and then joins.
 */
#include "telemetry/otel.h"
#include "core/i18n.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include "core/env.h"
#include "core/fs.h"
#include "core/quote.h"
#include "core/json.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/strings.h"
#include "telemetry/redact.h"
#include "telemetry/timeline.h"

namespace wm::otel {
namespace {

constexpr char kLogsPath[] = "/v1/logs";

// An empty level means "hashes". An unknown one passes through unchanged; EffectiveLevel maps it
// to "hashes".
std::string Level(const Profile& p) { return p.EvidenceLevel.empty() ? "hashes" : p.EvidenceLevel; }

// Sixteen hex digits, 64 bits: enough to notice a changed endpoint or credential without keeping
// its text in a key.
std::string ShortHash(std::string_view s) { return Sha256Hex(s).substr(0, 16); }

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// "http://user:pw@host/x" -> "http://host/x".
std::string WithoutUserinfo(const std::string& endpoint) {
  size_t start = endpoint.find("//");
  if (start == std::string::npos) return endpoint;
  size_t end = endpoint.find_first_of("/?#", start + 2);
  size_t at = endpoint.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start + 2) return endpoint;
  return endpoint.substr(0, start + 2) + endpoint.substr(at + 1);
}

// The scheme as a URL parser reads it: letters, digits, "+-." after a letter, before a ':'.
std::string SchemeOf(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (size_t i = 1; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ':') {
      std::string s(url.substr(0, i));
      for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return s;
    }
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

Status CheckEndpoint(const std::string& endpoint) {
  if (endpoint.empty()) return Fail(Tr("otel: the endpoint is missing"), Errc::kInvalid);
  std::string scheme = SchemeOf(endpoint);
  if (scheme != "http" && scheme != "https")
    return Fail(Trf("otel: the endpoint needs an http or https scheme, not {}", Quote(scheme)),
                Errc::kInvalid);
  auto u = http::ParseURL(endpoint);
  if (!u) return Fail(Error::Wrap(Tr("otel: the endpoint cannot be parsed"), u.error()));
  if (u->host.empty()) return Fail(Tr("otel: the endpoint has no host"), Errc::kInvalid);
  // Plain http would show the auth header and the detections to the network, so it is tied to
  // hosts that IsPrivateHost accepts.
  if (scheme == "http" && !IsPrivateHost(u->host))
    return Fail(
        Trf("otel: plain http is allowed only for a loopback or private collector \u2014 the public host {} "
            "needs https",
            Quote(u->host)),
        Errc::kInvalid);
  // The character search also catches a bare "?" or "#" at the end, which parses to an empty query
  // or fragment. Exporter::New appends the logs path to this text, and after a "?" that path would
  // become part of the query.
  if (!u->query.empty() || !u->fragment.empty() || endpoint.find_first_of("?#") != std::string::npos)
    return Fail(Tr("otel: the endpoint must not carry a query or fragment"), Errc::kInvalid);
  if (u->has_userinfo)
    return Fail(Tr("otel: the endpoint must not carry credentials (userinfo) \u2014 they belong in auth_header"),
                Errc::kInvalid);
  return Ok();
}

// An endpoint that does not parse gives an empty host, which IsPrivateHost treats as public, so
// private mode refuses it.
std::string HostOf(const std::string& endpoint) {
  auto u = http::ParseURL(endpoint);
  return u ? u->host : "";
}

// The fingerprint the gate keys on: the chosen profile's, else the refused one's.
std::string GateFingerprint(const Resolution& r, const LocalLoad& local,
                            const std::optional<Profile>& remote) {
  // A refused profile still gets a fingerprint, so Gate can tell one refused configuration from
  // the next. A local file that could not be loaded has no profile and yields an empty one.
  if (r.profile) return ProfileFingerprint(&*r.profile);
  if (r.outcome == "none") return "";
  if (r.from_local) return ProfileFingerprint(local.profile ? &*local.profile : nullptr);
  return ProfileFingerprint(remote ? &*remote : nullptr);
}

Json Attr(std::string_view key, Json value) { return Json{{"key", key}, {"value", std::move(value)}}; }
Json Str(std::string_view v) { return Json{{"stringValue", v}}; }
Json Bool(bool v) { return Json{{"boolValue", v}}; }
// OTLP's JSON form carries 64-bit integers as decimal strings, since a reader that uses doubles
// would lose digits above 2^53.
Json Int(int64_t v) { return Json{{"intValue", std::to_string(v)}}; }
Json Double(double v) { return Json{{"doubleValue", v}}; }

}  // namespace

// Judges the text alone and does no name lookup: a DNS name outside the local suffixes counts as
// public even if it resolves to a private address.
bool IsPrivateHost(std::string host) {
  host = Trim(host);
  // IPv6 hosts come in brackets in a URL; inet_pton needs "::1", not "[::1]".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // Host byte order puts the first octet in the top bits, which the shifts below rely on.
    uint32_t a = ntohl(v4.s_addr);
    // Covers 127/8, 10/8, 172.16/12 and 192.168/16. For the third, the top 12 bits are compared:
    // 172.20.x.x gives 172 << 4 | 1 and matches, while 172.32.x.x gives 172 << 4 | 2 and does not.
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) ||
           (a >> 16) == (192u << 8 | 168);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    if (std::equal(v6.s6_addr, v6.s6_addr + 16, loop.s6_addr)) return true;
    // Unique local addresses, fc00::/7: the mask clears the lowest bit, so first bytes 0xfc and
    // 0xfd both match.
    if ((v6.s6_addr[0] & 0xfe) == 0xfc) return true;
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as that address.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, v6.s6_addr)) {
      char buf[INET_ADDRSTRLEN];
      // The recursion ends after one step, because the dotted text is settled by the IPv4 branch.
      if (inet_ntop(AF_INET, v6.s6_addr + 12, buf, sizeof buf)) return IsPrivateHost(buf);
    }
  }
  return false;
}

Status Validate(const Profile* p) {
  // A disabled profile passes unchecked, so a local file that just turns export off is valid
  // without an endpoint.
  if (!p || !p->Enabled) return Ok();
  if (const std::string& l = p->EvidenceLevel; !l.empty() && l != "hashes" && l != "redacted" && l != "full")
    return Fail(Trf("otel: unknown evidence_level {} (allowed: hashes|redacted|full)", Quote(l)),
                Errc::kInvalid);
  if (p->Endpoint.size() > kMaxEndpoint)
    return Fail(Trf("otel: the endpoint is longer than {} characters", kMaxEndpoint), Errc::kInvalid);
  if (p->AuthHeader.size() > kMaxAuthHeader)
    return Fail(Trf("otel: auth_header is longer than {} characters", kMaxAuthHeader), Errc::kInvalid);
  return CheckEndpoint(p->Endpoint);
}

// Adds the private-mode rule to the general one: a public https collector passes Validate but is
// refused here when is_private is set.
Status ValidateForMode(const Profile* p, bool is_private) {
  if (auto s = Validate(p); !s) return s;
  if (!p || !p->Enabled || !is_private) return Ok();
  if (std::string host = HostOf(p->Endpoint); !IsPrivateHost(host))
    return Fail(Trf("otel: a private daemon exports only to a local or on-premises collector \u2014 the public "
                    "host {} is not allowed",
                    Quote(host)),
                Errc::kInvalid);
  return Ok();
}

// Meant for log lines: of the auth header it tells just whether one is set, and userinfo is cut
// from the endpoint.
std::string Text(const Profile* p) {
  if (!p) return "otel{nil}";
  return fmt::format("otel{{enabled={} endpoint={} authHeaderSet={} level={}}}",
                     p->Enabled ? "true" : "false", Quote(WithoutUserinfo(p->Endpoint)),
                     p->AuthHeader.empty() ? "false" : "true", Level(*p));
}

std::string ProfileFingerprint(const Profile* p) {
  if (!p) return "";
  // The auth header is left out, so Holder::ForRound adds its hash separately. Level() makes an
  // empty level and "hashes" share one fingerprint, as they mean the same.
  return timeline::Fingerprint({"otel", p->Enabled ? "1" : "0", Level(*p), ShortHash(p->Endpoint)});
}

// Can lower the requested level but not raise it. Private mode comes first and overrides the rest;
// "full" is granted to a local profile alone, so the same wish sent remotely yields "redacted".
std::string EffectiveLevel(const Profile& p, bool from_local, bool is_private) {
  if (is_private) return "hashes";
  std::string l = Level(p);
  if (l == "full" && !from_local) return "redacted";
  if (l != "hashes" && l != "redacted" && l != "full") return "hashes";
  return l;
}

// Has three results: no file leaves present false, a file that cannot be used sets present and
// invalid without a profile, and a good one sets present and the profile. ResolveWithLocal treats
// each differently.
LocalLoad LoadLocalFile(const std::string& config_dir) {
  LocalLoad out;
  auto data = fs::ReadFile(fs::Join(config_dir, "otel.json"), 1 << 20);
  if (!data) {
    if (data.error().IsNotFound()) return out;
    // An unreadable file counts as present, so that a remote profile does not step in for it.
    out.present = out.invalid = true;
    return out;
  }
  out.present = true;
  // The file may hold the collector's credentials: its text never reaches an error message.
  auto j = ParseJSONNoEcho(*data);
  if (!j || !j->is_object()) {
    out.invalid = true;
    return out;
  }
  Profile p;
  const JsonReader r;
  if (!r.Read(*j, "enabled", &p.Enabled) || !r.Read(*j, "endpoint", &p.Endpoint) ||
      !r.Read(*j, "auth_header", &p.AuthHeader) || !r.Read(*j, "evidence_level", &p.EvidenceLevel) ||
      !Validate(&p)) {
    out.invalid = true;
    return out;
  }
  out.profile = std::move(p);
  return out;
}

// The local file takes precedence over the remote profile in each of its states. A broken one
// denies export, and a disabled one ends in "none" even if the remote profile is enabled. The
// profile is set for the outcomes "local" and "remote" and stays empty for the others, which is
// how Holder::ForRound knows to stop.
Resolution ResolveWithLocal(const LocalLoad& local, const std::optional<Profile>& remote, bool is_private) {
  Resolution r;
  r.is_private = is_private;
  if (local.present && local.invalid) {
    r.outcome = "denied_invalid_config";
    r.from_local = true;
    return r;
  }
  std::optional<Profile> cand;
  if (local.profile) {
    cand = local.profile;
    r.from_local = true;
  } else if (is_private && remote && remote->Enabled) {
    r.outcome = "denied_private_remote";
    return r;
  } else {
    cand = remote;
  }
  if (!cand || !cand->Enabled) {
    r.outcome = "none";
    return r;
  }
  // from_local is already set at this point, so Gate can say which of the two sources was refused.
  if (!ValidateForMode(&*cand, is_private)) {
    r.outcome = "denied_invalid_config";
    return r;
  }
  r.outcome = r.from_local ? "local" : "remote";
  r.profile = std::move(cand);
  return r;
}

std::string CanonicalHeaderKey(std::string_view k) {
  // Names with characters outside a token are sent as given, as Go's net/http does.
  for (unsigned char c : k)
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
      return std::string(k);
  // "x-api-KEY" becomes "X-Api-Key". One spelling per name lets map entries replace each other and
  // lets Exporter::New find "Content-Type" and "Authorization" however they were written.
  std::string out(k);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Splits at commas, then at the first '=': "a=1, b=x=y" sets A to "1" and B to "x=y". Items
// without '=' or with a blank name are skipped. An existing entry is overwritten, so a list parsed
// later wins.
void ParseHeaderList(std::string_view list, std::map<std::string, std::string>* out) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // The npos test is needed: comma + 1 would wrap to 0, the rest would be the whole list again
    // and the loop would not end.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = Trim(item.substr(0, eq));
    if (key.empty()) continue;
    (*out)[CanonicalHeaderKey(key)] = Trim(item.substr(eq + 1));
  }
}

// Nests one resource, one scope and one log record per detection. The level must already have
// passed through EffectiveLevel, as this function does not know where the profile came from.
// Optional texts are left out when empty rather than sent as empty strings.
std::string BuildBody(const Resource& r, const std::string& level, const std::vector<Detection>& batch) {
  Json res = Json::array();
  res.push_back(Attr("service.name", Str("wyvernmoat-daemon")));
  if (!r.ServiceVersion.empty()) res.push_back(Attr("service.version", Str(r.ServiceVersion)));
  if (!r.HostName.empty()) res.push_back(Attr("host.name", Str(r.HostName)));
  if (!r.OSType.empty()) res.push_back(Attr("os.type", Str(r.OSType)));
  if (!r.TenantID.empty()) res.push_back(Attr("wyvernmoat.tenant.id", Str(r.TenantID)));

  Json records = Json::array();
  for (const Detection& d : batch) {
    Json a = Json::array();
    a.push_back(Attr("wyvernmoat.verdict.label", Str(d.label)));
    a.push_back(Attr("wyvernmoat.verdict.danger", Double(d.danger)));
    a.push_back(Attr("wyvernmoat.threat_level", Str(d.threat_level)));
    a.push_back(Attr("wyvernmoat.decision.action", Str(d.action)));
    if (!d.category.empty()) a.push_back(Attr("wyvernmoat.verdict.category", Str(d.category)));
    if (!d.danger_band.empty()) a.push_back(Attr("wyvernmoat.verdict.danger_band", Str(d.danger_band)));
    if (!d.reason_code.empty()) a.push_back(Attr("wyvernmoat.decision.reason_code", Str(d.reason_code)));
    // Sent at each level, so records about the same file can be linked without revealing its path.
    a.push_back(Attr("wyvernmoat.file.path_hash", Str(Sha256Hex(d.path))));
    a.push_back(Attr("wyvernmoat.evidence.present", Bool(d.evidence_present)));
    if (d.evidence_present) {
      // Presence and grounding are separate: without evidence the grounded attribute is missing,
      // which differs from false. Hash and length additionally need a quote that is not empty.
      a.push_back(Attr("wyvernmoat.evidence.grounded", Bool(d.grounded.value_or(false))));
      if (!d.evidence_quote.empty()) {
        a.push_back(Attr("wyvernmoat.evidence.hash", Str(Sha256Hex(d.evidence_quote))));
        a.push_back(Attr("wyvernmoat.evidence.length", Int(static_cast<int64_t>(d.evidence_quote.size()))));
      }
    }
    // A count of 0 means no chunk information; an index without its count would say nothing.
    if (d.chunk_count > 0) {
      a.push_back(Attr("wyvernmoat.chunk.index", Int(d.chunk_index)));
      a.push_back(Attr("wyvernmoat.chunk.count", Int(d.chunk_count)));
    }
    if (!r.ModelVersion.empty()) a.push_back(Attr("wyvernmoat.model.version", Str(r.ModelVersion)));
    if (!r.ModelSHA256.empty()) a.push_back(Attr("wyvernmoat.model.sha256", Str(r.ModelSHA256)));
    a.push_back(Attr("security_rule.name", Str("wyvernmoat-daemon")));
    if (!r.ModelVersion.empty()) a.push_back(Attr("security_rule.version", Str(r.ModelVersion)));
    if (!d.category.empty()) a.push_back(Attr("security_rule.category", Str(d.category)));
    if (!r.ModelSHA256.empty()) a.push_back(Attr("security_rule.uuid", Str(r.ModelSHA256.substr(0, 16))));
    // Text from the file leaves the machine only for high threats and only at a level that allows it.
    if (d.threat_level == "high" && (level == "redacted" || level == "full")) {
      // "full" sends path and quote as they are; "redacted" passes both through the redact
      // functions first.
      const bool full = level == "full";
      a.push_back(Attr("file.path", Str(full ? d.path : redact::RedactPath(d.path))));
      if (d.evidence_present && !d.evidence_quote.empty())
        a.push_back(Attr("wyvernmoat.evidence.quote",
                         Str(full ? d.evidence_quote : redact::RedactText(d.evidence_quote))));
    }
    // OpenTelemetry severity numbers: 9 starts the INFO range, 13 WARN and 17 ERROR. A threat
    // level other than "high" or "medium", including an empty one, stays at INFO.
    int severity = 9;
    std::string severity_text = "INFO";
    if (d.threat_level == "high") {
      severity = 17;
      severity_text = "ERROR";
    } else if (d.threat_level == "medium") {
      severity = 13;
      severity_text = "WARN";
    }
    // Nanoseconds since 1970 are about 1.7e18, beyond the 2^53 a double holds exactly, hence the
    // string. Event time and observed time are the same moment here.
    const std::string t = std::to_string(d.time_unix_nano);
    records.push_back(Json{{"timeUnixNano", t},
                           {"observedTimeUnixNano", t},
                           {"severityNumber", severity},
                           {"severityText", severity_text},
                           {"eventName", "wyvernmoat.detection"},
                           {"attributes", std::move(a)}});
  }
  Json scope_logs = Json::array();
  scope_logs.push_back(
      Json{{"scope", Json{{"name", "wyvernmoat"}, {"version", "1"}}}, {"logRecords", std::move(records)}});
  Json resource_logs = Json::array();
  resource_logs.push_back(
      Json{{"resource", Json{{"attributes", std::move(res)}}}, {"scopeLogs", std::move(scope_logs)}});
  return DumpJSON(Json{{"resourceLogs", std::move(resource_logs)}});
}

// Returns null when the endpoint is empty or consists of slashes alone; Holder::ForRound then runs
// without an exporter.
std::unique_ptr<Exporter> Exporter::New(const Profile& p, bool from_local, bool is_private, Resource r,
                                        const Clock* clock, http::Options opts) {
  std::string url = p.Endpoint;
  while (url.ends_with("/")) url.pop_back();
  if (url.empty()) return nullptr;
  if (!url.ends_with(kLogsPath)) url += kLogsPath;
  std::map<std::string, std::string> h;
  // Later sources override earlier ones: the general variable, then the one for logs, then the
  // profile's auth header. A blank auth header leaves an Authorization value from the environment
  // in place.
  ParseHeaderList(env::Getenv("OTEL_EXPORTER_OTLP_HEADERS"), &h);
  ParseHeaderList(env::Getenv("OTEL_EXPORTER_OTLP_LOGS_HEADERS"), &h);
  if (!Trim(p.AuthHeader).empty()) h["Authorization"] = p.AuthHeader;
  // The body is JSON whatever the environment says, so a Content-Type from there is skipped
  // instead of being sent as a second one.
  http::Headers headers{{"Content-Type", "application/json"}};
  for (auto& [k, v] : h)
    if (k != "Content-Type") headers.emplace_back(k, v);
  opts.timeout = kSendTimeout;
  return std::unique_ptr<Exporter>(new Exporter(std::move(url), std::move(headers), std::move(r),
                                                EffectiveLevel(p, from_local, is_private), clock,
                                                std::move(opts)));
}

Exporter::Exporter(std::string url, http::Headers headers, Resource r, std::string level, const Clock* clock,
                   http::Options opts)
    : url_(std::move(url)),
      headers_(std::move(headers)),
      resource_(std::move(r)),
      level_(std::move(level)),
      clock_(clock),
      client_(std::move(opts)) {
  // Started in the constructor body because Run uses the other members at once, and they must be
  // initialised first.
  sender_ = std::jthread([this] { Run(); });
}

Exporter::~Exporter() { Close(); }

// Runs on the caller's thread and must not hold it up: it copies the values, stamps the time of
// detection rather than of sending, and offers the record to the queue. The result of TrySend is
// dropped, so a record the queue does not take is lost without an error.
void Exporter::ExportDetection(const std::string& path, const std::string& action,
                               const std::string& category, const std::string& threat_level,
                               const std::string& danger_band, const std::string& reason_code, double danger,
                               std::optional<bool> grounded, const std::string& evidence_quote,
                               int chunk_index, int chunk_count) {
  Detection d;
  d.time_unix_nano =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  d.label = danger >= 0.5 ? "MALICIOUS" : "BENIGN";
  d.danger = danger;
  d.danger_band = danger_band;
  d.category = category;
  d.threat_level = threat_level;
  d.action = action;
  d.reason_code = reason_code;
  // Whether evidence exists follows from grounded having a value, not from the quote, which may be
  // empty.
  d.evidence_present = grounded.has_value();
  d.grounded = grounded;
  d.evidence_quote = evidence_quote;
  d.chunk_index = chunk_index;
  d.chunk_count = chunk_count;
  d.path = path;
  (void)queue_.TrySend(std::move(d));
}

// Waits for one detection, then adds what is already queued up to kBatchSize without waiting
// further. A lone detection thus goes out at once, while a backlog travels in larger requests. The
// loop ends when Recv yields nothing, which Close brings about by closing the queue.
void Exporter::Run() {
  const Context bg = Context::Background();
  while (auto first = queue_.Recv(bg)) {
    std::vector<Detection> batch;
    batch.push_back(std::move(*first));
    while (batch.size() < kBatchSize) {
      auto more = queue_.TryRecv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    Send(batch);
  }
  // Tells Close that the drain is over; the flag is set under the lock so the waiting thread
  // cannot miss it.
  MutexLock l(done_mu_);
  done_ = true;
  done_cv_.notify_all();
}

void Exporter::Send(const std::vector<Detection>& batch) {
  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = headers_;
  req.body = BuildBody(resource_, level_, batch);
  req.max_body = 64 << 10;  // read only to end the exchange; never examined
  // The context derives from send_ctx_, so cancelling that one also ends a request in progress.
  // There is no retry: a batch that fails is gone.
  auto resp = client_.Do(send_ctx_.WithTimeout(kSendTimeout), req);
  // One message per exporter, so a collector that stays down does not fill the log. Run's thread
  // is the one that calls Send, so logged_ needs no lock.
  if (!resp && !logged_) {
    logged_ = true;
    log::Print(Trf("otel: the OTLP export failed (best effort, enforcement unaffected): {}", resp.error().message()));
  }
}

// The order matters: closing the queue lets Run finish, the wait gives it time, and cancelling
// frees it from a hanging request so that the join can return. call_once makes repeated calls
// harmless, such as the destructor's after an explicit Close, and a concurrent caller waits until
// the first is through.
void Exporter::Close() {
  std::call_once(close_once_, [this] {
    queue_.Close();
    {
      UniqueLock l(done_mu_);
      // After the wait a collector that hangs is cut off: the drain must not outlive the daemon.
      if (!done_cv_.wait_for(l, kCloseWait, [this]() WM_REQUIRES(done_mu_) { return done_; }))
        send_ctx_.Cancel();
    }
    // Outside the block above, because Run needs done_mu_ to set done_; joining with the lock held
    // would deadlock after a timeout.
    if (sender_.joinable()) sender_.join();
  });
}

// Resolves on each call but reports a result just when outcome or fingerprint differ from the
// previous call, so a refused configuration is not logged every round. A new auth header alone
// does not change the fingerprint and is not reported here.
Resolution Gate::Apply(const LocalLoad& local, const std::optional<Profile>& remote, bool is_private,
                       timeline::Emitter* tl) {
  Resolution r = ResolveWithLocal(local, remote, is_private);
  const std::string fp = GateFingerprint(r, local, remote);
  {
    MutexLock l(mu_);
    // The NUL keeps the two parts apart, so different pairs cannot form the same key.
    std::string key = r.outcome + std::string(1, '\0') + fp;
    if (has_key_ && key == last_key_) return r;
    last_key_ = std::move(key);
    has_key_ = true;
  }
  const std::string text = Text(r.profile ? &*r.profile : nullptr);
  if (r.outcome == "local") {
    log::Print(Trf("otel: export configuration active (local profile, {})", text));
  } else if (r.outcome == "remote") {
    log::Print(Trf("otel: export configuration active (sent by the cloud, {})", text));
  } else if (r.outcome == "denied_invalid_config") {
    if (r.from_local)
      log::Print(Tr("otel: the local otel.json is broken, invalid or unsafe (no https / userinfo / public host in "
                    "private mode / invalid level) \u2014 export stays OFF (fail-closed)"));
    else
      log::Print(Tr("otel: the remote export configuration is invalid or unsafe (no https / userinfo / invalid level) "
                    "\u2014 disabled"));
  } else if (r.outcome == "denied_private_remote") {
    log::Print(Tr("otel: a private daemon ignores the OTel configuration sent by the cloud \u2014 only the local "
                  "otel.json applies"));
  }
  // The timeline is optional and receives denials; reaching this point already means the result is
  // new.
  if (tl && (r.outcome == "denied_invalid_config" || r.outcome == "denied_private_remote"))
    tl->EmitError("overrides", fp, "apply_failed");
  return r;
}

Holder::~Holder() {
  std::vector<Draining> closing;
  std::shared_ptr<Exporter> cur;
  {
    MutexLock l(mu_);
    // Taken out under the lock but closed after it is released, since closing can wait for the
    // network. The threads in closing are joined when that vector goes out of scope.
    cur = std::move(current_);
    closing = std::move(closing_);
  }
  // Called explicitly because another holder of the shared pointer could delay the destructor.
  if (cur) cur->Close();
}

// The caller must hold mu_. The exporter moves into the new thread, which keeps it alive while it
// drains; the done flag tells ForRound when that thread can be removed without a noticeable wait.
void Holder::CloseLocked() {
  if (!current_) return;
  // The old queue drains in its own task, so applying a configuration never waits for it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  closing_.push_back({done, std::jthread([old = std::move(current_), done] {
                        old->Close();
                        done->store(true);
                      })});
  current_.reset();
  key_.clear();
}

void Holder::ForRound(const Resolution& r, const Resource& res) {
  MutexLock l(mu_);
  // Erasing an entry joins its thread, so just those that have finished are removed.
  std::erase_if(closing_, [](const Draining& d) { return d.done->load(); });
  if (!r.profile || !r.profile->Enabled) {
    CloseLocked();
    return;
  }
  const Profile& p = *r.profile;
  // Holds what would change the exporter's behaviour: the outcome, the profile, the effective
  // level and the auth header, which ProfileFingerprint omits. A new credential therefore replaces
  // the exporter even though endpoint and level are the same.
  std::string key = r.outcome;
  for (const std::string& part : {ProfileFingerprint(&p), EffectiveLevel(p, r.from_local, r.is_private),
                                  p.AuthHeader.empty() ? std::string() : ShortHash(p.AuthHeader)}) {
    key += '\0';
    key += part;
  }
  // Keeping the exporter also keeps its queue and its record of having logged a failure. The
  // resource is compared separately, since its fields go into each request.
  if (current_ && key == key_ && res == resource_) return;
  CloseLocked();
  auto e = Exporter::New(p, r.from_local, r.is_private, res, clock_, opts_);
  // CloseLocked has already cleared key_ and current_, so the next round tries again.
  if (!e) return;
  current_ = std::move(e);
  key_ = std::move(key);
  resource_ = res;
}

void Holder::ExportDetection(const std::string& path, const std::string& action, const std::string& category,
                             const std::string& threat_level, const std::string& danger_band,
                             const std::string& reason_code, double danger, std::optional<bool> grounded,
                             const std::string& evidence_quote, int chunk_index, int chunk_count) {
  std::shared_ptr<Exporter> e;
  {
    MutexLock l(mu_);
    // The copied pointer keeps the exporter alive if ForRound replaces it in the meantime, and the
    // call runs without blocking a configuration change.
    e = current_;
  }
  if (e)
    e->ExportDetection(path, action, category, threat_level, danger_band, reason_code, danger, grounded,
                       evidence_quote, chunk_index, chunk_count);
}

// Null while export is off. The caller shares ownership, so the exporter may already be closed by
// the time it is used.
std::shared_ptr<Exporter> Holder::current() {
  MutexLock l(mu_);
  return current_;
}

void Telemetry::Apply(const std::optional<Profile>& remote, const Resource& res) {
  Resolution r = gate_.Apply(local_, remote, is_private_, tl_);
  holder_->ForRound(r, res);
}

// Resolves afresh without going through Gate, so asking neither logs nor alters what Gate reported
// last. A refused profile is fingerprinted too; the result is empty when there is nothing to
// export.
std::string Telemetry::ActiveFingerprint(const std::optional<Profile>& remote) const {
  Resolution r = ResolveWithLocal(local_, remote, is_private_);
  return GateFingerprint(r, local_, remote);
}

}  // namespace wm::otel
