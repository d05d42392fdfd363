/*
 * Carries out the administrator's operations: it checks the input, completes a record with a
 * random id and the current second where one is needed, and hands it to the store. Settings and
 * registry JSON is parsed and dumped again, so the store holds that form and not the text that was
 * given. Publishing a daemon, model or engine runs through Publish, which stores the file under
 * its hash before it adds the release; a model then also renews the combined model manifest.
 * Commands and manifests are signed with the context's signer, and both issuing a command and
 * publishing stop early when there is none.
 */
#include "server/admin.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <map>

#include "core/fd.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/random.h"
#include "core/sha256.h"
#include "server/identity.h"

namespace wm::server {

int64_t ServerContext::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
}

// Mirrors the layout StoreFile writes, where a file's name is its hash; the two must change
// together.
std::string ServerContext::FilePath(const std::string& sha256) const {
  return fs::Join(fs::Join(data_dir, "files"), sha256);
}

namespace {

// kInt takes integers from 0 up, kUnit numbers from 0 to 1 with both ends included, and kObject is
// checked member by member.
enum class Kind { kBool, kString, kStrings, kInt, kUnit, kObject };

struct Member {
  Kind kind;
  std::map<std::string, Member> members;  // kObject
};

// The list is closed: a setting missing here is refused, so a new one has to be added before a
// profile can carry it. No member is required, and an empty object passes.
const std::map<std::string, Member>& SettingsSchema() {
  static const std::map<std::string, Member> s = {
      {"paths", {Kind::kStrings, {}}},
      {"thresholds",
       {Kind::kObject,
        {{"dangerBlock", {Kind::kUnit, {}}},
         {"dangerSafe", {Kind::kUnit, {}}},
         {"evidenceBlockHigh", {Kind::kUnit, {}}}}}},
      {"pollIntervalSec", {Kind::kInt, {}}},
      {"notifications",
       {Kind::kObject,
        {{"desktopToasts", {Kind::kBool, {}}},
         {"agentNotice", {Kind::kBool, {}}},
         {"adminContact", {Kind::kString, {}}}}}},
      {"autoProtect", {Kind::kBool, {}}},
      {"autoProtectExcludes", {Kind::kStrings, {}}},
      {"protectAllMarkdown", {Kind::kBool, {}}},
      {"frontierEnabled", {Kind::kBool, {}}},
      {"externalCheck",
       {Kind::kObject,
        {{"mode", {Kind::kString, {}}},
         {"improve", {Kind::kBool, {}}},
         {"verifyTrust", {Kind::kStrings, {}}}}}},
      {"otel",
       {Kind::kObject,
        {{"enabled", {Kind::kBool, {}}},
         {"endpoint", {Kind::kString, {}}},
         {"authHeader", {Kind::kString, {}}},
         {"evidenceLevel", {Kind::kString, {}}}}}},
      {"collectTraining", {Kind::kBool, {}}},
      {"analyticsCloud", {Kind::kBool, {}}},
  };
  return s;
}

// Stops at the first member that fails and names it by its dotted path: a dangerSafe of 1.5 is
// reported as thresholds.dangerSafe. A null value fits no kind and is refused, so a setting is
// left out rather than set to null.
Status CheckMembers(const Json& o, const std::map<std::string, Member>& schema, const std::string& where) {
  for (const auto& [k, v] : o.items()) {
    auto it = schema.find(k);
    const std::string name = where.empty() ? k : where + "." + k;
    if (it == schema.end())
      return Fail(fmt::format("profile settings: unknown member {}", name), Errc::kInvalid);
    bool ok = false;
    switch (it->second.kind) {
      case Kind::kBool:
        ok = v.is_boolean();
        break;
      case Kind::kString:
        ok = v.is_string();
        break;
      case Kind::kInt:
        ok = v.is_number_integer() && v.get<int64_t>() >= 0;
        break;
      case Kind::kUnit:
        ok = v.is_number() && v.get<double>() >= 0 && v.get<double>() <= 1;
        break;
      case Kind::kStrings:
        // An empty list passes, since there is no element to fail the test.
        ok = v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& s) { return s.is_string(); });
        break;
      case Kind::kObject:
        // Leaving the switch here keeps ok false, which gives the type error below. A fault deeper
        // down returns its own message with the longer path.
        if (!v.is_object()) break;
        if (auto st = CheckMembers(v, it->second.members, name); !st) return st;
        ok = true;
        break;
    }
    if (!ok)
      return Fail(fmt::format("profile settings: {} has the wrong type or range", name), Errc::kInvalid);
  }
  return Ok();
}

// Reads exactly three numbers, with spaces around them and one leading v allowed: v1.2.3 gives 1,
// 2, 3, while 1.2 and 1.2.3-rc1 return false. On false, out may already be partly written.
bool ParseVersion(std::string_view v, int64_t out[3]) {
  while (!v.empty() && isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (v.starts_with('v')) v.remove_prefix(1);
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? v.find('.') : v.size();
    if (dot == v.npos || dot == 0) return false;
    std::string_view part = v.substr(0, dot);
    for (char c : part)
      if (c < '0' || c > '9') return false;
    // The part holds digits only by now, so what can still fail is a number too large for int64_t.
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (ec != std::errc()) return false;
    // After the last part dot + 1 lies one past the end, and the minimum keeps remove_prefix
    // within the view.
    v.remove_prefix(std::min(v.size(), dot + 1));
    if (i == 2 && dot != part.size()) return false;
  }
  return true;
}

// Copies src into the files directory under its SHA-256 (written beside it, then renamed).
Result<std::pair<std::string, int64_t>> StoreFile(const std::string& src, const std::string& dir) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(Error::FromErrno("open", src, errno));
  struct stat st {};
  // Asks the open descriptor, so the answer is about the file that will be read even if the path
  // is replaced meanwhile.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(fmt::format("{} is not a regular file", src), Errc::kInvalid);
  if (auto s = fs::MkdirAll(dir, 0755); !s) return Fail(s.error());
  // The temporary file lies in the target directory so that the rename stays on one file system.
  // The random name together with O_EXCL keeps two publishes from writing into the same file.
  const std::string tmp = fs::Join(dir, ".publish-" + RandomHex(8));
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) return Fail(Error::FromErrno("create", tmp, errno));
  Sha256 h;
  int64_t size = 0;
  char buf[1 << 16];
  // Errors after the temporary file exists leave through here, so that it is removed. The Error
  // argument is built before the call, so unlink cannot change the errno it reports.
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::FromErrno("read", src, errno));
    if (n == 0) break;
    // Hash and size are taken from the bytes being copied, so they describe the stored file even
    // if the source changes during the copy.
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
    size += n;
    // A write may accept only part of the buffer: after 40000 of 65536 bytes, the next round
    // offers the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(Error::FromErrno("write", tmp, errno));
      off += w;
    }
  }
  // The content must reach the disk before the rename, or a crash could leave an incomplete file
  // under the name of a full hash.
  if (::fsync(out.get()) != 0) return fail(Error::FromErrno("fsync", tmp, errno));
  const std::string sha = h.HexDigest();
  // Publishing the same content again replaces the file with an equal one, so each hash has one
  // file.
  if (::rename(tmp.c_str(), fs::Join(dir, sha).c_str()) != 0)
    return fail(Error::FromErrno("rename", tmp, errno));
  return std::pair{sha, size};
}

Error NotFoundError(std::string what) { return Error(std::move(what), kNotFound); }

}  // namespace

Status ValidateProfileSettings(std::string_view json) {
  auto j = ParseJSON(json);
  if (!j) return Fail(Error::Wrap("profile settings", j.error()));
  if (!j->is_object()) return Fail("profile settings: not a JSON object", Errc::kInvalid);
  // Has to come before the checks below: they read strings and walk the list without testing types
  // again.
  if (auto st = CheckMembers(*j, SettingsSchema(), ""); !st) return st;
  if (const Json* ec = JsonReader::Find(*j, "externalCheck")) {
    const std::string mode = GetString(*ec, "mode");
    if (mode != "backstop" && mode != "dual" && mode != "verify")
      return Fail("profile settings: externalCheck.mode must be backstop, dual or verify", Errc::kInvalid);
  }
  if (const Json* paths = JsonReader::Find(*j, "paths")) {
    for (const auto& p : *paths) {
      const std::string s = p.get<std::string>();
      // Only the leading slash is required; the path need not exist on this machine. The empty
      // test comes first because front() needs a character.
      if (s.empty() || s.front() != '/')
        return Fail(fmt::format("profile settings: path {} is not absolute", DumpJSON(p)), Errc::kInvalid);
    }
  }
  return Ok();
}

// Compares number by number, so v1.10.0 is newer than v1.9.5, where comparing text would say the
// opposite. Equal versions give false, and so does a version on either side that cannot be parsed.
bool IsNewerVersion(std::string_view offered, std::string_view running) {
  int64_t a[3], b[3];
  if (!ParseVersion(offered, a) || !ParseVersion(running, b)) return false;
  for (int i = 0; i < 3; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return false;
}

Status AdminService::PutProfile(const std::string& name, const std::string& settings_json) {
  if (name.empty() || name.size() > 128)
    return Fail("profile name must have 1 to 128 characters", Errc::kInvalid);
  if (auto st = ValidateProfileSettings(settings_json); !st) return st;
  // The second parse can be dereferenced directly because validation has just parsed the same
  // text.
  return ctx_.store->PutProfile(name, DumpJSON(*ParseJSON(settings_json)), ctx_.Now());
}

Result<std::vector<ProfileRecord>> AdminService::ListProfiles() { return ctx_.store->ListProfiles(); }
Result<ProfileRecord> AdminService::GetProfile(const std::string& name) {
  return ctx_.store->GetProfile(name);
}
Status AdminService::DeleteProfile(const std::string& name) { return ctx_.store->DeleteProfile(name); }

Result<NewCode> AdminService::CreateCode(const CodeRequest& req) {
  // The profile must exist when the code is made; the record keeps only its name.
  if (auto p = ctx_.store->GetProfile(req.profile); !p) return Fail(p.error());
  if (req.mode != "cloud" && req.mode != "private")
    return Fail("mode must be cloud or private", Errc::kInvalid);
  if (req.uses < 1) return Fail("uses must be at least 1", Errc::kInvalid);
  if (req.ttl_seconds < 60) return Fail("a code must live at least a minute", Errc::kInvalid);
  NewCode out;
  out.code = NewSecret("wmc_");
  CodeRecord& c = out.record;
  c.id = RandomHex(6);
  // Without a given app id one is derived from the code's own id, so the two can be matched by
  // eye.
  c.app_id = req.app_id.empty() ? "wm-" + c.id : req.app_id;
  c.profile = req.profile;
  c.mode = req.mode;
  c.uses_left = c.uses_total = req.uses;
  c.created_at = ctx_.Now();
  c.expires_at = c.created_at + req.ttl_seconds;
  // The store gets the hash only. The code itself leaves in the result and inside the enrolment
  // file, so neither can be rebuilt later from the record.
  if (auto st = ctx_.store->AddCode(c, SecretHash(out.code)); !st) return Fail(st.error());
  Json f = Json::object();
  f["appId"] = c.app_id;
  f["code"] = out.code;
  f["server"] = ctx_.public_url;
  out.enrolment_file = DumpJSON(f);
  return out;
}

Result<std::vector<CodeRecord>> AdminService::ListCodes() { return ctx_.store->ListCodes(); }
Status AdminService::RevokeCode(const std::string& id) { return ctx_.store->RevokeCode(id); }
Result<std::vector<DeviceRecord>> AdminService::ListDevices() { return ctx_.store->ListDevices(); }
Result<DeviceRecord> AdminService::GetDevice(const std::string& id) { return ctx_.store->GetDevice(id); }
Status AdminService::RevokeDevice(const std::string& id) { return ctx_.store->RevokeDevice(id); }
Status AdminService::SetDeviceProfile(const std::string& id, const std::string& profile) {
  return ctx_.store->SetDeviceProfile(id, profile);
}

Result<std::vector<CaseRecord>> AdminService::ListCases(const std::string& device_id, bool open_only) {
  return ctx_.store->ListCases(device_id, open_only);
}

Result<CaseRecord> AdminService::FindCase(const std::string& prefix, const std::string& device_id) {
  if (prefix.empty()) return Fail("a case id is required", Errc::kInvalid);
  auto found = ctx_.store->FindCases(prefix, device_id);
  if (!found) return Fail(found.error());
  if (found->empty()) return Fail(NotFoundError(fmt::format("case {} not found", prefix)));
  // An id can also be the beginning of a longer one: with cases ab1 and ab12, asking for ab1 finds
  // both and the exact match wins, while ab stays ambiguous. The same full id on two devices is
  // ambiguous too, until device_id narrows the search.
  if (found->size() > 1) {
    std::vector<CaseRecord> exact;
    for (const auto& c : *found)
      if (c.id == prefix) exact.push_back(c);
    if (exact.size() == 1) return exact.front();
    return Fail(fmt::format("case id {} is ambiguous ({} cases); give more of it or the device", prefix,
                            found->size()),
                Errc::kInvalid);
  }
  return found->front();
}

Result<CaseRecord> AdminService::DecideCase(const std::string& prefix, const std::string& device_id,
                                            const std::string& decision) {
  if (decision != "approved" && decision != "discarded")
    return Fail("a decision is approved or discarded", Errc::kInvalid);
  auto c = FindCase(prefix, device_id);
  if (!c) return Fail(c.error());
  // Uses the full id and device that FindCase resolved, not the prefix the caller typed.
  if (auto st = ctx_.store->DecideCase(c->device_id, c->id, decision, ctx_.Now()); !st)
    return Fail(st.error());
  // The record was read before the decision was stored, so the copy is brought up to date here for
  // the caller.
  c->decision = decision;
  return c;
}

Result<CommandRecord> AdminService::IssueCommand(const std::string& device_id, const std::string& action,
                                                 int64_t ttl_seconds) {
  if (action != "pause" && action != "resume" && action != "uninstall")
    return Fail("an owner command is pause, resume or uninstall", Errc::kInvalid);
  if (!ctx_.signer) return Fail(kNoKeyMessage, Errc::kInvalid);
  if (ttl_seconds < 60 || ttl_seconds > 30 * 24 * 3600)
    return Fail("a command lives between a minute and 30 days", Errc::kInvalid);
  // The device has to be known and not revoked; its app id also goes into the claims.
  auto d = ctx_.store->GetDevice(device_id);
  if (!d) return Fail(d.error());
  if (d->status == "revoked") return Fail("the device is revoked", Errc::kInvalid);
  auto last = ctx_.store->LastCommandIat(device_id);
  if (!last) return Fail(last.error());
  CommandRecord c;
  c.id = RandomHex(8);
  c.device_id = device_id;
  c.action = action;
  c.created_at = ctx_.Now();
  // A device refuses a command not issued after its last one: two commands in one second still
  // keep their order.
  c.iat = std::max(c.created_at, *last + 1);
  // Counted from iat rather than created_at, so the command keeps its full lifetime when iat was
  // moved ahead.
  c.exp = c.iat + ttl_seconds;
  Json claims = Json::object();
  claims["appId"] = d->app_id;
  claims["action"] = action;
  claims["iat"] = c.iat;
  claims["exp"] = c.exp;
  claims["nonce"] = RandomHex(16);
  c.token = ctx_.signer->Token(DumpJSON(claims));
  // The token is returned only once the command is stored, so the sequence read by LastCommandIat
  // includes it next time.
  if (auto st = ctx_.store->AddCommand(c); !st) return Fail(st.error());
  return c;
}

// The caller sets what the release is, such as kind, platform and version; id, hash, size and time
// are filled in here and overwrite whatever r held. Storing the file first means that a release is
// not recorded before its file is in place.
Result<ReleaseRecord> AdminService::Publish(const std::string& file, ReleaseRecord r) {
  if (!ctx_.signer) return Fail(kNoKeyMessage, Errc::kInvalid);
  auto stored = StoreFile(file, fs::Join(ctx_.data_dir, "files"));
  if (!stored) return Fail(Error::Wrap("publish", stored.error()));
  r.id = RandomHex(8);
  r.sha256 = stored->first;
  r.size = stored->second;
  r.created_at = ctx_.Now();
  // A daemon release gets no manifest or signature here. For the other kinds the signature covers
  // the exact text in r.manifest, so that text must be passed on unchanged.
  if (r.kind != "daemon") {
    Json m = Json::object();
    m["sha256"] = r.sha256;
    m["platform"] = r.platform;
    m["arch"] = r.arch;
    // A config-model is signed as "model" too; the asset does not tell the two apart.
    m["asset"] = r.kind == "engine" ? "engine" : "model";
    r.manifest = DumpJSON(m);
    r.sig = ctx_.signer->DetachedSig(r.manifest);
  }
  if (auto st = ctx_.store->AddRelease(r); !st) return Fail(st.error());
  return r;
}

Result<ReleaseRecord> AdminService::PublishDaemon(const std::string& file, const std::string& version,
                                                  const std::string& platform, const std::string& profile) {
  int64_t v[3];
  // ParseVersion also accepts a version without the v, so the prefix is asked for separately:
  // 1.2.3 is refused and v1.2.3 passes.
  if (!ParseVersion(version, v) || !version.starts_with('v'))
    return Fail("a daemon version has the form v1.2.3", Errc::kInvalid);
  if (platform.empty()) return Fail("a platform is required (linux-amd64)", Errc::kInvalid);
  // An empty profile skips the lookup and is stored as it is; a named one must exist.
  if (!profile.empty())
    if (auto p = ctx_.store->GetProfile(profile); !p) return Fail(p.error());
  ReleaseRecord r;
  r.kind = "daemon";
  r.version = version;
  r.platform = platform;
  r.profile = profile;
  return Publish(file, std::move(r));
}

Result<ReleaseRecord> AdminService::PublishModel(const std::string& file, const std::string& kind,
                                                 const std::string& variant) {
  if (kind != "model" && kind != "config-model")
    return Fail("a model is model or config-model", Errc::kInvalid);
  ReleaseRecord r;
  r.kind = kind;
  r.variant = variant;
  r.platform = "linux";
  auto out = Publish(file, std::move(r));
  if (!out) return out;
  // Runs after the release is stored, because the manifest is built from the latest releases. If
  // it fails, the caller gets an error although the release has already been added.
  if (auto st = ResignModelManifest(); !st) return Fail(st.error());
  return out;
}

Result<ReleaseRecord> AdminService::PublishEngine(const std::string& file, const std::string& platform,
                                                  const std::string& arch) {
  ReleaseRecord r;
  r.kind = "engine";
  r.platform = platform;
  r.arch = arch;
  return Publish(file, std::move(r));
}

// The configuration's model manifest names the newest prose model and, when one was published, the
// newest configuration model; devices restart when it changes.
Status AdminService::ResignModelManifest() {
  auto prose = ctx_.store->LatestRelease("model", "", "");
  if (!prose) return Fail(prose.error());
  // Without a prose model there is nothing to sign, so a configuration model published first
  // succeeds and enters the manifest with the first prose model.
  if (!*prose) return Ok();
  auto config = ctx_.store->LatestRelease("config-model", "", "");
  if (!config) return Fail(config.error());
  auto spec = [](const ReleaseRecord& r) {
    Json s = Json::object();
    s["sha256"] = r.sha256;
    s["variant"] = r.variant;
    return s;
  };
  Json m = Json::object();
  m["prose"] = spec(**prose);
  if (*config) m["config"] = spec(**config);
  const std::string text = DumpJSON(m);
  Json both = Json::object();
  // The manifest is kept as a string inside the outer object, not as nested JSON, so the signed
  // bytes survive the second dump.
  both["manifest"] = text;
  // The signer is used without a test because Publish has already refused to run without one.
  both["sig"] = ctx_.signer->DetachedSig(text);
  return ctx_.store->SetMeta("model_manifest", DumpJSON(both));
}

Result<std::vector<ReleaseRecord>> AdminService::ListReleases(const std::string& kind) {
  return ctx_.store->ListReleases(kind);
}

Result<std::vector<SampleRecord>> AdminService::ListSamples(const std::string& device_id) {
  return ctx_.store->ListSamples(device_id);
}

Status AdminService::SetRegistry(const std::string& json) {
  auto j = ParseJSON(json);
  if (!j) return Fail(Error::Wrap("registry", j.error()));
  // The member is looked up before it is indexed, so the list test runs only on an agents member
  // that exists. An empty list is accepted.
  if (!j->is_object() || !JsonReader::Find(*j, "agents") || !(*j)["agents"].is_array())
    return Fail("registry: an object with an \"agents\" list is required", Errc::kInvalid);
  for (const auto& a : (*j)["agents"])
    if (!a.is_object() || GetString(a, "id").empty())
      return Fail("registry: every agent needs an id", Errc::kInvalid);
  return ctx_.store->SetMeta("registry", DumpJSON(*j));
}

Result<std::string> AdminService::GetRegistry() {
  auto r = ctx_.store->GetMeta("registry");
  if (!r) return Fail(r.error());
  // A registry that was never set gives an empty string and not an error, so callers must expect
  // text that is not JSON.
  return r->value_or("");
}

}  // namespace wm::server
