#include "server/store.h"

#include <fmt/core.h>

namespace wm::server {
namespace {

// Forward migrations, one entry per schema version; each runs in the transaction that records it.
// The statements are the common ground of SQLite and PostgreSQL.
const std::vector<std::vector<const char*>>& Migrations() {
  static const std::vector<std::vector<const char*>> m = {
      // 1
      {
          "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
          "CREATE TABLE profiles (name TEXT PRIMARY KEY, settings TEXT NOT NULL, generation BIGINT NOT NULL, "
          "updated_at BIGINT NOT NULL)",
          "CREATE TABLE enrol_codes (id TEXT PRIMARY KEY, code_hash TEXT NOT NULL UNIQUE, app_id TEXT NOT "
          "NULL, "
          "profile TEXT NOT NULL, mode TEXT NOT NULL, uses_left BIGINT NOT NULL, uses_total BIGINT NOT NULL, "
          "expires_at BIGINT NOT NULL, revoked BIGINT NOT NULL DEFAULT 0, created_at BIGINT NOT NULL)",
          "CREATE TABLE devices (id TEXT PRIMARY KEY, app_id TEXT NOT NULL, profile TEXT NOT NULL, "
          "mode TEXT NOT NULL, platform TEXT NOT NULL, agent_version TEXT NOT NULL, detected TEXT NOT NULL, "
          "status TEXT NOT NULL, token_gen BIGINT NOT NULL, generation BIGINT NOT NULL, "
          "enrolled_at BIGINT NOT NULL, last_seen BIGINT NOT NULL, code_id TEXT NOT NULL)",
          "CREATE TABLE signin_tokens (hash TEXT PRIMARY KEY, device_id TEXT NOT NULL REFERENCES "
          "devices(id), "
          "expires_at BIGINT NOT NULL)",
          "CREATE TABLE refresh_tokens (hash TEXT PRIMARY KEY, device_id TEXT NOT NULL REFERENCES "
          "devices(id), "
          "created_at BIGINT NOT NULL)",
          "CREATE INDEX refresh_tokens_device ON refresh_tokens (device_id)",
          "CREATE TABLE audit (device_id TEXT NOT NULL REFERENCES devices(id), event_key TEXT NOT NULL, "
          "ts TEXT NOT NULL, action TEXT NOT NULL, path TEXT NOT NULL, reason TEXT NOT NULL, "
          "category TEXT NOT NULL, danger DOUBLE PRECISION, threat_level TEXT NOT NULL, "
          "received_at BIGINT NOT NULL, PRIMARY KEY (device_id, event_key))",
          "CREATE TABLE discovered (device_id TEXT NOT NULL REFERENCES devices(id), agent_id TEXT NOT NULL, "
          "label TEXT NOT NULL, path TEXT NOT NULL, uncurated BIGINT NOT NULL, root TEXT NOT NULL, "
          "globs TEXT NOT NULL, reported_at BIGINT NOT NULL)",
          "CREATE INDEX discovered_device ON discovered (device_id)",
          "CREATE TABLE cases (device_id TEXT NOT NULL REFERENCES devices(id), id TEXT NOT NULL, ts TEXT NOT "
          "NULL, "
          "path TEXT NOT NULL, reason TEXT NOT NULL, danger DOUBLE PRECISION, redacted_diff TEXT NOT NULL, "
          "original_hash TEXT NOT NULL, threat_level TEXT NOT NULL, category TEXT NOT NULL, grounded BIGINT, "
          "evidence_hash TEXT NOT NULL, evidence_len BIGINT NOT NULL, model_variant TEXT NOT NULL, "
          "chunk_index BIGINT NOT NULL, chunk_count BIGINT NOT NULL, received_at BIGINT NOT NULL, "
          "decision TEXT NOT NULL DEFAULT '', decided_at BIGINT NOT NULL DEFAULT 0, "
          "outcome TEXT NOT NULL DEFAULT '', acked_at BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (device_id, "
          "id))",
          "CREATE INDEX cases_id ON cases (id)",
          "CREATE TABLE samples (device_id TEXT NOT NULL REFERENCES devices(id), id TEXT NOT NULL, "
          "ts TEXT NOT NULL, body TEXT NOT NULL, received_at BIGINT NOT NULL, PRIMARY KEY (device_id, id))",
          "CREATE TABLE commands (id TEXT PRIMARY KEY, device_id TEXT NOT NULL REFERENCES devices(id), "
          "action TEXT NOT NULL, token TEXT NOT NULL, iat BIGINT NOT NULL, exp BIGINT NOT NULL, "
          "created_at BIGINT NOT NULL)",
          "CREATE INDEX commands_device ON commands (device_id, iat)",
          "CREATE TABLE releases (id TEXT PRIMARY KEY, kind TEXT NOT NULL, version TEXT NOT NULL, "
          "platform TEXT NOT NULL, arch TEXT NOT NULL, variant TEXT NOT NULL, sha256 TEXT NOT NULL, "
          "size BIGINT NOT NULL, manifest TEXT NOT NULL, sig TEXT NOT NULL, profile TEXT NOT NULL, "
          "created_at BIGINT NOT NULL)",
          "CREATE INDEX releases_kind ON releases (kind, created_at)",
          "CREATE TABLE eval_usage (device_id TEXT NOT NULL, day TEXT NOT NULL, count BIGINT NOT NULL, "
          "PRIMARY KEY (device_id, day))",
      },
      // 2: the console
      {
          "CREATE TABLE console_users (name TEXT PRIMARY KEY, password_hash TEXT NOT NULL, role TEXT NOT NULL, "
          "created_at BIGINT NOT NULL, failed_logins BIGINT NOT NULL DEFAULT 0, "
          "locked_until BIGINT NOT NULL DEFAULT 0)",
          "CREATE TABLE console_sessions (token_hash TEXT PRIMARY KEY, user_name TEXT NOT NULL REFERENCES "
          "console_users(name), csrf TEXT NOT NULL, created_at BIGINT NOT NULL, seen_at BIGINT NOT NULL, "
          "expires_at BIGINT NOT NULL)",
          "CREATE INDEX console_sessions_user ON console_sessions (user_name)",
          "CREATE TABLE console_links (token_hash TEXT PRIMARY KEY, user_name TEXT NOT NULL REFERENCES "
          "console_users(name), expires_at BIGINT NOT NULL)",
          "CREATE TABLE console_actions (id TEXT PRIMARY KEY, at BIGINT NOT NULL, user_name TEXT NOT NULL, "
          "action TEXT NOT NULL, target TEXT NOT NULL, detail TEXT NOT NULL)",
          "CREATE INDEX console_actions_at ON console_actions (at)",
          // The activity page reads the fleet's events by their own time.
          "CREATE INDEX audit_ts ON audit (ts)",
          "ALTER TABLE devices ADD COLUMN engine TEXT NOT NULL DEFAULT ''",
      },
  };
  return m;
}

Error NotFound(std::string what) { return Error(std::move(what), kNotFound); }

constexpr const char* kDeviceCols =
    "d.id, d.app_id, d.profile, d.mode, d.platform, d.agent_version, d.detected, d.status, d.token_gen, "
    "d.generation, d.enrolled_at, d.last_seen, d.code_id, "
    "COALESCE((SELECT c.action FROM commands c WHERE c.device_id = d.id ORDER BY c.iat DESC LIMIT 1), ''), "
    "d.engine";

DeviceRecord DeviceFrom(const SqlRow& r) {
  DeviceRecord d;
  d.id = r.Text(0);
  d.app_id = r.Text(1);
  d.profile = r.Text(2);
  d.mode = r.Text(3);
  d.platform = r.Text(4);
  d.agent_version = r.Text(5);
  d.detected = r.Text(6);
  d.status = r.Text(7);
  d.token_gen = r.Int(8);
  d.generation = r.Int(9);
  d.enrolled_at = r.Int(10);
  d.last_seen = r.Int(11);
  d.code_id = r.Text(12);
  d.last_command = r.Text(13);
  d.engine = r.Text(14);
  return d;
}

Result<DeviceRecord> DeviceIn(SqlTx& tx, const std::string& id) {
  auto rows = tx.Query(fmt::format("SELECT {} FROM devices d WHERE d.id = ?", kDeviceCols), {id});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(NotFound("device not found"));
  return DeviceFrom(rows->front());
}

constexpr const char* kCaseCols =
    "device_id, id, ts, path, reason, danger, redacted_diff, original_hash, threat_level, category, "
    "grounded, "
    "evidence_hash, evidence_len, model_variant, chunk_index, chunk_count, received_at, decision, "
    "decided_at, "
    "outcome, acked_at";

CaseRecord CaseFrom(const SqlRow& r) {
  CaseRecord c;
  c.device_id = r.Text(0);
  c.id = r.Text(1);
  c.ts = r.Text(2);
  c.path = r.Text(3);
  c.reason = r.Text(4);
  c.danger = r.OptDouble(5);
  c.redacted_diff = r.Text(6);
  c.original_hash = r.Text(7);
  c.threat_level = r.Text(8);
  c.category = r.Text(9);
  if (!r.IsNull(10)) c.grounded = r.Int(10) != 0;
  c.evidence_hash = r.Text(11);
  c.evidence_len = r.Int(12);
  c.model_variant = r.Text(13);
  c.chunk_index = r.Int(14);
  c.chunk_count = r.Int(15);
  c.received_at = r.Int(16);
  c.decision = r.Text(17);
  c.decided_at = r.Int(18);
  c.outcome = r.Text(19);
  c.acked_at = r.Int(20);
  return c;
}

// The case columns without the diff, for lists (a diff may be megabytes).
constexpr const char* kCaseListCols =
    "device_id, id, ts, path, reason, danger, '', original_hash, threat_level, category, grounded, "
    "evidence_hash, evidence_len, model_variant, chunk_index, chunk_count, received_at, decision, "
    "decided_at, outcome, acked_at";

// A LIKE pattern that finds text anywhere, in any ASCII case; "%", "_" and "\\" in it mean themselves.
std::string Anywhere(std::string_view text) {
  std::string p = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return p + "%";
}

constexpr const char* kReleaseCols =
    "id, kind, version, platform, arch, variant, sha256, size, manifest, sig, profile, created_at";

ReleaseRecord ReleaseFrom(const SqlRow& r) {
  return ReleaseRecord{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4),  r.Text(5),
                       r.Text(6), r.Int(7),  r.Text(8), r.Text(9), r.Text(10), r.Int(11)};
}

SqlValue Opt(const std::optional<double>& d) { return d ? SqlValue(*d) : SqlValue(nullptr); }

// Runs fn in a transaction and hands back what it produced. A transaction the engine runs again
// starts from an empty result, so nothing is counted or listed twice.
template <class T, class Fn>
Result<T> Collect(Database& db, bool write, Fn fn) {
  T out{};
  auto st = db.Transact(write, [&](SqlTx& tx) -> Status {
    out = T{};
    return fn(tx, out);
  });
  if (!st) return Fail(st.error());
  return out;
}

Status Changed(Result<int64_t> n, const char* what) {
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(NotFound(what));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(std::unique_ptr<Database> db) {
  std::unique_ptr<Store> s(new Store(std::move(db)));
  if (auto st = s->Migrate(); !st) return Fail(Error::Wrap("database: migrate", st.error()));
  return s;
}

Status Store::Migrate() {
  return db_->Migrate([&](SqlTx& tx) -> Status {
    if (auto r = tx.Exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)"); !r)
      return Fail(r.error());
    auto rows = tx.Query("SELECT MAX(version) FROM schema_version");
    if (!rows) return Fail(rows.error());
    int64_t have = rows->empty() ? 0 : rows->front().Int(0);
    const auto& steps = Migrations();
    if (have > static_cast<int64_t>(steps.size()))
      return Fail(fmt::format("schema version {} is newer than this server knows ({})", have, steps.size()),
                  Errc::kInvalid);
    for (auto v = static_cast<size_t>(have); v < steps.size(); ++v) {
      for (const char* stmt : steps[v])
        if (auto r = tx.Exec(stmt); !r) return Fail(Error::Wrap(fmt::format("version {}", v + 1), r.error()));
      if (auto r = tx.Exec("INSERT INTO schema_version (version) VALUES (?)", {static_cast<int64_t>(v + 1)});
          !r)
        return Fail(r.error());
    }
    return Ok();
  });
}

Result<int> Store::SchemaVersion() {
  return Collect<int>(*db_, false, [](SqlTx& tx, int& out) -> Status {
    auto rows = tx.Query("SELECT MAX(version) FROM schema_version");
    if (!rows) return Fail(rows.error());
    out = rows->empty() ? 0 : static_cast<int>(rows->front().Int(0));
    return Ok();
  });
}

Result<std::string> Store::SecretOnce(const std::string& key, const std::string& fresh) {
  return Collect<std::string>(*db_, true, [&](SqlTx& tx, std::string& out) -> Status {
    if (auto r =
            tx.Exec("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO NOTHING", {key, fresh});
        !r)
      return Fail(r.error());
    auto rows = tx.Query("SELECT value FROM meta WHERE key = ?", {key});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(NotFound(key));
    out = rows->front().Text(0);
    return Ok();
  });
}

Result<std::optional<std::string>> Store::GetMeta(const std::string& key) {
  return Collect<std::optional<std::string>>(
      *db_, false, [&](SqlTx& tx, std::optional<std::string>& out) -> Status {
        auto rows = tx.Query("SELECT value FROM meta WHERE key = ?", {key});
        if (!rows) return Fail(rows.error());
        if (!rows->empty()) out = rows->front().Text(0);
        return Ok();
      });
}

Status Store::SetMeta(const std::string& key, const std::string& value) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto r = tx.Exec("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = ?",
                     {key, value, value});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

namespace {
Result<int64_t> NextGenerationIn(SqlTx& tx) {
  auto rows = tx.Query(
      "INSERT INTO meta (key, value) VALUES ('generation', '1') ON CONFLICT (key) DO UPDATE SET "
      "value = CAST(CAST(meta.value AS BIGINT) + 1 AS TEXT) RETURNING value");
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail("generation: no row", Errc::kInvalid);
  return rows->front().Int(0);
}
}  // namespace

Result<int64_t> Store::NextGeneration() {
  return Collect<int64_t>(*db_, true, [](SqlTx& tx, int64_t& out) -> Status {
    auto g = NextGenerationIn(tx);
    if (!g) return Fail(g.error());
    out = *g;
    return Ok();
  });
}

// ---- Profiles ----

Status Store::PutProfile(const std::string& name, const std::string& settings, int64_t now) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto g = NextGenerationIn(tx);
    if (!g) return Fail(g.error());
    auto r = tx.Exec(
        "INSERT INTO profiles (name, settings, generation, updated_at) VALUES (?, ?, ?, ?) ON CONFLICT "
        "(name) DO "
        "UPDATE SET settings = ?, generation = ?, updated_at = ?",
        {name, settings, *g, now, settings, *g, now});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<ProfileRecord> Store::GetProfile(const std::string& name) {
  return Collect<ProfileRecord>(*db_, false, [&](SqlTx& tx, ProfileRecord& out) -> Status {
    auto rows =
        tx.Query("SELECT name, settings, generation, updated_at FROM profiles WHERE name = ?", {name});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(NotFound(fmt::format("profile {} not found", name)));
    const auto& r = rows->front();
    out = {r.Text(0), r.Text(1), r.Int(2), r.Int(3)};
    return Ok();
  });
}

Result<std::vector<ProfileRecord>> Store::ListProfiles() {
  return Collect<std::vector<ProfileRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<ProfileRecord>& out) -> Status {
        auto rows = tx.Query("SELECT name, settings, generation, updated_at FROM profiles ORDER BY name");
        if (!rows) return Fail(rows.error());
        for (const auto& r : *rows) out.push_back({r.Text(0), r.Text(1), r.Int(2), r.Int(3)});
        return Ok();
      });
}

Status Store::DeleteProfile(const std::string& name) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto used = tx.Query(
        "SELECT (SELECT COUNT(*) FROM devices WHERE profile = ? AND status <> 'revoked') + "
        "(SELECT COUNT(*) FROM enrol_codes WHERE profile = ? AND revoked = 0 AND uses_left > 0)",
        {name, name});
    if (!used) return Fail(used.error());
    if (!used->empty() && used->front().Int(0) > 0)
      return Fail(fmt::format("profile {} is in use by devices or enrolment codes", name), Errc::kInvalid);
    return Changed(tx.Exec("DELETE FROM profiles WHERE name = ?", {name}), "profile not found");
  });
}

// ---- Enrolment codes and identity ----

Status Store::AddCode(const CodeRecord& c, const std::string& code_hash) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto r = tx.Exec(
        "INSERT INTO enrol_codes (id, code_hash, app_id, profile, mode, uses_left, uses_total, expires_at, "
        "revoked, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
        {c.id, code_hash, c.app_id, c.profile, c.mode, c.uses_left, c.uses_total, c.expires_at,
         c.created_at});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<std::vector<CodeRecord>> Store::ListCodes() {
  return Collect<std::vector<CodeRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<CodeRecord>& out) -> Status {
        auto rows = tx.Query(
            "SELECT id, app_id, profile, mode, uses_left, uses_total, expires_at, revoked, created_at FROM "
            "enrol_codes "
            "ORDER BY created_at, id");
        if (!rows) return Fail(rows.error());
        for (const auto& r : *rows)
          out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Int(5), r.Int(6),
                         r.Int(7) != 0, r.Int(8)});
        return Ok();
      });
}

Status Store::RevokeCode(const std::string& id) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    return Changed(tx.Exec("UPDATE enrol_codes SET revoked = 1 WHERE id = ?", {id}),
                   "enrolment code not found");
  });
}

Result<DeviceRecord> Store::Enroll(const std::string& code_hash, const std::string& app_id,
                                   const DeviceRecord& fresh, const std::string& signin_hash,
                                   int64_t signin_expires, int64_t now) {
  return Collect<DeviceRecord>(*db_, true, [&](SqlTx& tx, DeviceRecord& out) -> Status {
    // One statement decides and takes the use, so two enrolments racing for the last use (in two
    // server processes) cannot both win.
    auto rows = tx.Query(
        "UPDATE enrol_codes SET uses_left = uses_left - 1 WHERE code_hash = ? AND app_id = ? AND uses_left > "
        "0 "
        "AND revoked = 0 AND expires_at > ? RETURNING id, profile, mode",
        {code_hash, app_id, now});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(NotFound("enrolment code not valid"));
    DeviceRecord d = fresh;
    d.code_id = rows->front().Text(0);
    d.profile = rows->front().Text(1);
    d.mode = rows->front().Text(2);
    d.app_id = app_id;
    d.status = "active";
    d.enrolled_at = d.last_seen = now;
    auto g = NextGenerationIn(tx);
    if (!g) return Fail(g.error());
    d.generation = *g;
    auto r = tx.Exec(
        "INSERT INTO devices (id, app_id, profile, mode, platform, agent_version, detected, status, "
        "token_gen, "
        "generation, enrolled_at, last_seen, code_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {d.id, d.app_id, d.profile, d.mode, d.platform, d.agent_version, d.detected, d.status, d.token_gen,
         d.generation, d.enrolled_at, d.last_seen, d.code_id});
    if (!r) return Fail(r.error());
    r = tx.Exec("INSERT INTO signin_tokens (hash, device_id, expires_at) VALUES (?, ?, ?)",
                {signin_hash, d.id, signin_expires});
    if (!r) return Fail(r.error());
    out = std::move(d);
    return Ok();
  });
}

Result<DeviceRecord> Store::SignIn(const std::string& signin_hash, const std::string& refresh_hash,
                                   int64_t now) {
  return Collect<DeviceRecord>(*db_, true, [&](SqlTx& tx, DeviceRecord& out) -> Status {
    auto rows =
        tx.Query("DELETE FROM signin_tokens WHERE hash = ? RETURNING device_id, expires_at", {signin_hash});
    if (!rows) return Fail(rows.error());
    if (rows->empty() || rows->front().Int(1) <= now) return Fail(NotFound("sign-in token not valid"));
    auto d = DeviceIn(tx, rows->front().Text(0));
    if (!d) return Fail(d.error());
    if (d->status != "active") return Fail(NotFound("device not active"));
    auto r = tx.Exec("INSERT INTO refresh_tokens (hash, device_id, created_at) VALUES (?, ?, ?)",
                     {refresh_hash, d->id, now});
    if (!r) return Fail(r.error());
    out = std::move(*d);
    return Ok();
  });
}

Result<DeviceRecord> Store::DeviceByRefresh(const std::string& refresh_hash) {
  return Collect<DeviceRecord>(*db_, false, [&](SqlTx& tx, DeviceRecord& out) -> Status {
    auto rows = tx.Query(
        fmt::format(
            "SELECT {} FROM devices d JOIN refresh_tokens t ON t.device_id = d.id WHERE t.hash = ? AND "
            "d.status = 'active'",
            kDeviceCols),
        {refresh_hash});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(NotFound("refresh token not valid"));
    out = DeviceFrom(rows->front());
    return Ok();
  });
}

// ---- Devices ----

Result<DeviceRecord> Store::GetDevice(const std::string& id) {
  return Collect<DeviceRecord>(*db_, false, [&](SqlTx& tx, DeviceRecord& out) -> Status {
    auto d = DeviceIn(tx, id);
    if (!d) return Fail(d.error());
    out = std::move(*d);
    return Ok();
  });
}

Result<std::vector<DeviceRecord>> Store::ListDevices() {
  return Collect<std::vector<DeviceRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<DeviceRecord>& out) -> Status {
        auto rows =
            tx.Query(fmt::format("SELECT {} FROM devices d ORDER BY d.enrolled_at, d.id", kDeviceCols));
        if (!rows) return Fail(rows.error());
        for (const auto& r : *rows) out.push_back(DeviceFrom(r));
        return Ok();
      });
}

Status Store::RevokeDevice(const std::string& id) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto st = Changed(
        tx.Exec("UPDATE devices SET status = 'revoked', token_gen = token_gen + 1 WHERE id = ?", {id}),
        "device not found");
    if (!st) return st;
    for (const char* sql :
         {"DELETE FROM refresh_tokens WHERE device_id = ?", "DELETE FROM signin_tokens WHERE device_id = ?"})
      if (auto r = tx.Exec(sql, {id}); !r) return Fail(r.error());
    return Ok();
  });
}

Status Store::SetDeviceProfile(const std::string& id, const std::string& profile) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto p = tx.Query("SELECT name FROM profiles WHERE name = ?", {profile});
    if (!p) return Fail(p.error());
    if (p->empty()) return Fail(NotFound(fmt::format("profile {} not found", profile)));
    auto g = NextGenerationIn(tx);
    if (!g) return Fail(g.error());
    return Changed(tx.Exec("UPDATE devices SET profile = ?, generation = ? WHERE id = ?", {profile, *g, id}),
                   "device not found");
  });
}

Status Store::TouchDevice(const std::string& id, int64_t now, const std::string& version,
                          const std::string& platform) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto r = tx.Exec(
        "UPDATE devices SET last_seen = ?, agent_version = CASE WHEN ? = '' THEN agent_version ELSE ? END, "
        "platform = CASE WHEN ? = '' THEN platform ELSE ? END WHERE id = ?",
        {now, version, version, platform, platform, id});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Status Store::MarkUninstalled(const std::string& id, int64_t now) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto r =
        tx.Exec("UPDATE devices SET status = 'uninstalled', last_seen = ? WHERE id = ? AND status = 'active'",
                {now, id});
    if (!r) return Fail(r.error());
    if (auto d = tx.Exec("DELETE FROM refresh_tokens WHERE device_id = ?", {id}); !d) return Fail(d.error());
    return Ok();
  });
}

// ---- Device uploads ----

Result<int64_t> Store::AddAudit(const std::string& device_id, std::vector<AuditRecord> events) {
  if (events.empty()) return 0;  // a heartbeat without events writes nothing
  constexpr size_t kWidth = 10;
  std::vector<SqlValue> params;
  params.reserve(events.size() * kWidth);
  for (auto& e : events) {
    params.emplace_back(device_id);
    params.emplace_back(std::move(e.key));
    params.emplace_back(std::move(e.ts));
    params.emplace_back(std::move(e.action));
    params.emplace_back(std::move(e.path));
    params.emplace_back(std::move(e.reason));
    params.emplace_back(std::move(e.category));
    params.emplace_back(Opt(e.danger));
    params.emplace_back(std::move(e.threat_level));
    params.emplace_back(e.received_at);
  }
  return Collect<int64_t>(*db_, true, [&](SqlTx& tx, int64_t& out) -> Status {
    auto n = tx.ExecRows(
        "INSERT INTO audit (device_id, event_key, ts, action, path, reason, category, danger, threat_level, "
        "received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (device_id, event_key) DO NOTHING",
        kWidth, params);
    if (!n) return Fail(n.error());
    out = *n;
    return Ok();
  });
}

Result<std::vector<AuditRecord>> Store::ListAudit(const std::string& device_id, int64_t limit) {
  return Collect<std::vector<AuditRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<AuditRecord>& out) -> Status {
        auto rows = tx.Query(
            "SELECT event_key, ts, action, path, reason, category, threat_level, danger, received_at FROM "
            "audit WHERE "
            "device_id = ? ORDER BY received_at, ts, event_key LIMIT ?",
            {device_id, limit});
        if (!rows) return Fail(rows.error());
        for (const auto& r : *rows)
          out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6),
                         r.OptDouble(7), r.Int(8)});
        return Ok();
      });
}

Status Store::ReplaceDiscovered(const std::string& device_id, const std::vector<DiscoveredRecord>& list,
                                int64_t now) {
  std::vector<SqlValue> params;
  params.reserve(list.size() * 8);
  for (const auto& d : list) {
    params.emplace_back(device_id);
    params.emplace_back(d.agent_id);
    params.emplace_back(d.label);
    params.emplace_back(d.path);
    params.emplace_back(int64_t{d.uncurated});
    params.emplace_back(d.root);
    params.emplace_back(d.globs);
    params.emplace_back(now);
  }
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    if (auto r = tx.Exec("DELETE FROM discovered WHERE device_id = ?", {device_id}); !r)
      return Fail(r.error());
    if (params.empty()) return Ok();
    auto r = tx.ExecRows(
        "INSERT INTO discovered (device_id, agent_id, label, path, uncurated, root, globs, reported_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        8, params);
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<std::vector<DiscoveredRecord>> Store::ListDiscovered(const std::string& device_id) {
  return Collect<std::vector<DiscoveredRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<DiscoveredRecord>& out) -> Status {
        auto rows = tx.Query(
            "SELECT agent_id, label, path, root, uncurated, globs FROM discovered WHERE device_id = ? ORDER "
            "BY path",
            {device_id});
        if (!rows) return Fail(rows.error());
        for (const auto& r : *rows)
          out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4) != 0, r.Text(5)});
        return Ok();
      });
}

Status Store::AddCase(const CaseRecord& c) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto r = tx.Exec(
        fmt::format(
            "INSERT INTO cases ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', 0, '', 0) "
            "ON CONFLICT (device_id, id) DO NOTHING",
            kCaseCols),
        {c.device_id, c.id, c.ts, c.path, c.reason, Opt(c.danger), c.redacted_diff, c.original_hash,
         c.threat_level, c.category, c.grounded ? SqlValue(int64_t{*c.grounded}) : SqlValue(nullptr),
         c.evidence_hash, c.evidence_len, c.model_variant, c.chunk_index, c.chunk_count, c.received_at});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<int64_t> Store::AddSamples(const std::vector<SampleRecord>& samples) {
  if (samples.empty()) return 0;
  std::vector<SqlValue> params;
  params.reserve(samples.size() * 5);
  for (const auto& s : samples) {
    params.emplace_back(s.device_id);
    params.emplace_back(s.id);
    params.emplace_back(s.ts);
    params.emplace_back(s.body);
    params.emplace_back(s.received_at);
  }
  return Collect<int64_t>(*db_, true, [&](SqlTx& tx, int64_t& out) -> Status {
    auto n = tx.ExecRows(
        "INSERT INTO samples (device_id, id, ts, body, received_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT "
        "(device_id, id) DO NOTHING",
        5, params);
    if (!n) return Fail(n.error());
    out = *n;
    return Ok();
  });
}

Result<std::vector<SampleRecord>> Store::ListSamples(const std::string& device_id) {
  return Collect<std::vector<SampleRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<SampleRecord>& out) -> Status {
        auto rows = tx.Query(
            "SELECT device_id, id, ts, body, received_at FROM samples WHERE ? = '' OR device_id = ? ORDER BY "
            "received_at, device_id, id",
            {device_id, device_id});
        if (!rows) return Fail(rows.error());
        for (const auto& r : *rows) out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4)});
        return Ok();
      });
}

// ---- Cases and decisions ----

Result<std::vector<CaseRecord>> Store::ListCases(const std::string& device_id, bool open_only) {
  return Collect<std::vector<CaseRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<CaseRecord>& out) -> Status {
        auto rows = tx.Query(
            fmt::format("SELECT {} FROM cases WHERE (? = '' OR device_id = ?) AND (? = 0 OR decision = '') "
                        "ORDER BY received_at, device_id, id",
                        kCaseCols),
            {device_id, device_id, int64_t{open_only}});
        if (!rows) return Fail(rows.error());
        for (const auto& r : *rows) out.push_back(CaseFrom(r));
        return Ok();
      });
}

Result<std::vector<CaseRecord>> Store::FindCases(const std::string& prefix, const std::string& device_id) {
  return Collect<std::vector<CaseRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<CaseRecord>& out) -> Status {
        // The prefix is compared as text, not as a LIKE pattern: "%" and "_" in it mean themselves.
        auto rows = tx.Query(
            fmt::format("SELECT {} FROM cases WHERE SUBSTR(id, 1, ?) = ? AND (? = '' OR device_id = ?) "
                        "ORDER BY received_at, device_id, id",
                        kCaseCols),
            {static_cast<int64_t>(prefix.size()), prefix, device_id, device_id});
        if (!rows) return Fail(rows.error());
        for (const auto& r : *rows) out.push_back(CaseFrom(r));
        return Ok();
      });
}

Status Store::DecideCase(const std::string& device_id, const std::string& case_id,
                         const std::string& decision, int64_t now) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto n = tx.Exec(
        "UPDATE cases SET decision = ?, decided_at = ? WHERE device_id = ? AND id = ? AND decision = ''",
        {decision, now, device_id, case_id});
    if (!n) return Fail(n.error());
    if (*n > 0) return Ok();
    auto rows = tx.Query("SELECT decision FROM cases WHERE device_id = ? AND id = ?", {device_id, case_id});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(NotFound("case not found"));
    return Fail(fmt::format("case already decided ({})", rows->front().Text(0)),
                std::error_code(EALREADY, std::generic_category()));
  });
}

Result<std::vector<std::pair<std::string, std::string>>> Store::PendingDecisions(
    const std::string& device_id) {
  using List = std::vector<std::pair<std::string, std::string>>;
  return Collect<List>(*db_, false, [&](SqlTx& tx, List& out) -> Status {
    auto rows = tx.Query(
        "SELECT id, decision FROM cases WHERE device_id = ? AND decision <> '' AND outcome = '' ORDER BY "
        "decided_at, id",
        {device_id});
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) out.emplace_back(r.Text(0), r.Text(1));
    return Ok();
  });
}

Status Store::AckDecision(const std::string& device_id, const std::string& case_id,
                          const std::string& outcome, int64_t now) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto n = tx.Exec(
        "UPDATE cases SET outcome = ?, acked_at = ? WHERE device_id = ? AND id = ? AND decision <> '' AND "
        "outcome = ''",
        {outcome, now, device_id, case_id});
    if (!n) return Fail(n.error());
    if (*n > 0) return Ok();
    // Acknowledged before: the answer to the first one was lost on its way back.
    auto rows = tx.Query("SELECT outcome FROM cases WHERE device_id = ? AND id = ? AND decision <> ''",
                         {device_id, case_id});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(NotFound("no decision for this case"));
    return Ok();
  });
}

// ---- Owner commands ----

Result<int64_t> Store::LastCommandIat(const std::string& device_id) {
  return Collect<int64_t>(*db_, false, [&](SqlTx& tx, int64_t& out) -> Status {
    auto rows = tx.Query("SELECT COALESCE(MAX(iat), 0) FROM commands WHERE device_id = ?", {device_id});
    if (!rows) return Fail(rows.error());
    out = rows->empty() ? 0 : rows->front().Int(0);
    return Ok();
  });
}

Status Store::AddCommand(const CommandRecord& c) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto r = tx.Exec(
        "INSERT INTO commands (id, device_id, action, token, iat, exp, created_at) VALUES (?, ?, ?, ?, ?, ?, "
        "?)",
        {c.id, c.device_id, c.action, c.token, c.iat, c.exp, c.created_at});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<std::optional<CommandRecord>> Store::ActiveCommand(const std::string& device_id, int64_t now) {
  return Collect<std::optional<CommandRecord>>(
      *db_, false, [&](SqlTx& tx, std::optional<CommandRecord>& out) -> Status {
        auto rows = tx.Query(
            "SELECT id, device_id, action, token, iat, exp, created_at FROM commands WHERE device_id = ? "
            "ORDER BY "
            "iat DESC LIMIT 1",
            {device_id});
        if (!rows) return Fail(rows.error());
        if (rows->empty()) return Ok();
        const auto& r = rows->front();
        if (r.Int(5) <= now) return Ok();
        out = CommandRecord{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Int(5), r.Int(6)};
        return Ok();
      });
}

// ---- Published files ----

Status Store::AddRelease(const ReleaseRecord& r) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto n = tx.Exec(
        fmt::format("INSERT INTO releases ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kReleaseCols),
        {r.id, r.kind, r.version, r.platform, r.arch, r.variant, r.sha256, r.size, r.manifest, r.sig,
         r.profile, r.created_at});
    if (!n) return Fail(n.error());
    return Ok();
  });
}

Result<std::vector<ReleaseRecord>> Store::ListReleases(const std::string& kind) {
  return Collect<std::vector<ReleaseRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<ReleaseRecord>& out) -> Status {
        auto rows =
            tx.Query(fmt::format("SELECT {} FROM releases WHERE ? = '' OR kind = ? ORDER BY created_at, id",
                                 kReleaseCols),
                     {kind, kind});
        if (!rows) return Fail(rows.error());
        for (const auto& r : *rows) out.push_back(ReleaseFrom(r));
        return Ok();
      });
}

Result<std::optional<ReleaseRecord>> Store::LatestRelease(const std::string& kind,
                                                          const std::string& platform,
                                                          const std::string& profile) {
  return Collect<std::optional<ReleaseRecord>>(
      *db_, false, [&](SqlTx& tx, std::optional<ReleaseRecord>& out) -> Status {
        auto rows =
            tx.Query(fmt::format("SELECT {} FROM releases WHERE kind = ? AND (? = '' OR platform = ?) AND "
                                 "(profile = '' OR profile = ?) ORDER BY created_at DESC, id DESC LIMIT 1",
                                 kReleaseCols),
                     {kind, platform, platform, profile});
        if (!rows) return Fail(rows.error());
        if (!rows->empty()) out = ReleaseFrom(rows->front());
        return Ok();
      });
}

Result<std::optional<ReleaseRecord>> Store::ReleaseBySha(const std::string& sha256) {
  return Collect<std::optional<ReleaseRecord>>(
      *db_, false, [&](SqlTx& tx, std::optional<ReleaseRecord>& out) -> Status {
        auto rows =
            tx.Query(fmt::format("SELECT {} FROM releases WHERE sha256 = ? ORDER BY created_at DESC LIMIT 1",
                                 kReleaseCols),
                     {sha256});
        if (!rows) return Fail(rows.error());
        if (!rows->empty()) out = ReleaseFrom(rows->front());
        return Ok();
      });
}

Result<std::optional<ReleaseRecord>> Store::DaemonRelease(const std::string& version,
                                                          const std::string& platform) {
  return Collect<std::optional<ReleaseRecord>>(
      *db_, false, [&](SqlTx& tx, std::optional<ReleaseRecord>& out) -> Status {
        auto rows = tx.Query(
            fmt::format("SELECT {} FROM releases WHERE kind = 'daemon' AND version = ? AND platform = ? "
                        "ORDER BY created_at DESC LIMIT 1",
                        kReleaseCols),
            {version, platform});
        if (!rows) return Fail(rows.error());
        if (!rows->empty()) out = ReleaseFrom(rows->front());
        return Ok();
      });
}

Result<int64_t> Store::CountEvaluation(const std::string& device_id, const std::string& day) {
  return Collect<int64_t>(*db_, true, [&](SqlTx& tx, int64_t& out) -> Status {
    auto rows = tx.Query(
        "INSERT INTO eval_usage (device_id, day, count) VALUES (?, ?, 1) ON CONFLICT (device_id, day) DO "
        "UPDATE SET "
        "count = eval_usage.count + 1 RETURNING count",
        {device_id, day});
    if (!rows) return Fail(rows.error());
    out = rows->empty() ? 0 : rows->front().Int(0);
    return Ok();
  });
}

// ---- The console: what it shows ----

Result<std::vector<CaseRecord>> Store::SearchCases(const CaseFilter& f) {
  return Collect<std::vector<CaseRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<CaseRecord>& out) -> Status {
        const std::string path = f.path.empty() ? "" : Anywhere(f.path);
        auto rows = tx.Query(
            fmt::format("SELECT {} FROM cases WHERE (? = '' OR device_id = ?) AND "
                        "(? = '' OR LOWER(path) LIKE ? ESCAPE '\\') AND (? = '' OR threat_level = ?) AND "
                        "(? = '' OR category = ?) AND (? = '' OR (? = 'open' AND decision = '') OR "
                        "(? = 'decided' AND decision <> '')) "
                        "ORDER BY CASE WHEN decision = '' THEN 0 ELSE 1 END, received_at DESC, device_id, id "
                        "LIMIT ? OFFSET ?",
                        kCaseListCols),
            {f.device, f.device, path, path, f.threat_level, f.threat_level, f.category, f.category, f.state,
             f.state, f.state, f.limit, f.offset});
        if (!rows) return Fail(rows.error());
        for (const auto& r : *rows) out.push_back(CaseFrom(r));
        return Ok();
      });
}

Result<CaseRecord> Store::GetCase(const std::string& device_id, const std::string& case_id) {
  return Collect<CaseRecord>(*db_, false, [&](SqlTx& tx, CaseRecord& out) -> Status {
    auto rows = tx.Query(fmt::format("SELECT {} FROM cases WHERE device_id = ? AND id = ?", kCaseCols),
                         {device_id, case_id});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(NotFound("case not found"));
    out = CaseFrom(rows->front());
    return Ok();
  });
}

Result<std::vector<std::pair<std::string, int64_t>>> Store::OpenCaseCounts() {
  using List = std::vector<std::pair<std::string, int64_t>>;
  return Collect<List>(*db_, false, [&](SqlTx& tx, List& out) -> Status {
    auto rows = tx.Query("SELECT device_id, COUNT(*) FROM cases WHERE decision = '' GROUP BY device_id");
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) out.emplace_back(r.Text(0), r.Int(1));
    return Ok();
  });
}

Result<std::vector<FleetAuditRecord>> Store::SearchAudit(const AuditFilter& f) {
  return Collect<std::vector<FleetAuditRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<FleetAuditRecord>& out) -> Status {
        const std::string text = f.text.empty() ? "" : Anywhere(f.text);
        auto rows = tx.Query(
            "SELECT device_id, event_key, ts, action, path, reason, category, threat_level, danger, "
            "received_at FROM audit WHERE (? = '' OR device_id = ?) AND (? = '' OR action = ?) AND "
            "(? = '' OR LOWER(path) LIKE ? ESCAPE '\\' OR LOWER(reason) LIKE ? ESCAPE '\\' OR "
            "LOWER(category) LIKE ? ESCAPE '\\' OR LOWER(action) LIKE ? ESCAPE '\\') "
            "ORDER BY ts DESC, received_at DESC, device_id, event_key LIMIT ? OFFSET ?",
            {f.device, f.device, f.action, f.action, text, text, text, text, text, f.limit, f.offset});
        if (!rows) return Fail(rows.error());
        for (const auto& r : *rows)
          out.push_back({r.Text(0),
                         {r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6), r.Text(7),
                          r.OptDouble(8), r.Int(9)}});
        return Ok();
      });
}

Result<std::vector<DayCount>> Store::DailyActions(const std::string& from, const std::string& to) {
  return Collect<std::vector<DayCount>>(*db_, false, [&](SqlTx& tx, std::vector<DayCount>& out) -> Status {
    // Every time of the day "to" sorts below "to" followed by a character above "T".
    auto rows = tx.Query(
        "SELECT SUBSTR(ts, 1, 10), action, threat_level, COUNT(*) FROM audit WHERE ts >= ? AND ts < ? "
        "GROUP BY SUBSTR(ts, 1, 10), action, threat_level",
        {from, to + "~"});
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Int(3)});
    return Ok();
  });
}

Status Store::SetDeviceEngine(const std::string& id, const std::string& engine) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    return Changed(tx.Exec("UPDATE devices SET engine = ? WHERE id = ?", {engine, id}), "device not found");
  });
}

// ---- The console: accounts and sessions ----

namespace {
constexpr const char* kUserCols = "name, role, password_hash, created_at, failed_logins, locked_until";
UserRecord UserFrom(const SqlRow& r) {
  return UserRecord{r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4), r.Int(5)};
}
// A user's sessions and login links end with every change of their account.
Status EndSessions(SqlTx& tx, const std::string& name) {
  for (const char* sql :
       {"DELETE FROM console_sessions WHERE user_name = ?", "DELETE FROM console_links WHERE user_name = ?"})
    if (auto r = tx.Exec(sql, {name}); !r) return Fail(r.error());
  return Ok();
}
}  // namespace

Status Store::AddUser(const UserRecord& u) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto n = tx.Exec(
        "INSERT INTO console_users (name, role, password_hash, created_at, failed_logins, locked_until) "
        "VALUES (?, ?, ?, ?, 0, 0) ON CONFLICT (name) DO NOTHING",
        {u.name, u.role, u.password_hash, u.created_at});
    if (!n) return Fail(n.error());
    if (*n == 0)
      return Fail(fmt::format("user {} exists already", u.name), std::error_code(EEXIST, std::generic_category()));
    return Ok();
  });
}

Result<UserRecord> Store::GetUser(const std::string& name) {
  return Collect<UserRecord>(*db_, false, [&](SqlTx& tx, UserRecord& out) -> Status {
    auto rows = tx.Query(fmt::format("SELECT {} FROM console_users WHERE name = ?", kUserCols), {name});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(NotFound(fmt::format("user {} not found", name)));
    out = UserFrom(rows->front());
    return Ok();
  });
}

Result<std::vector<UserRecord>> Store::ListUsers() {
  return Collect<std::vector<UserRecord>>(*db_, false, [&](SqlTx& tx, std::vector<UserRecord>& out) -> Status {
    auto rows = tx.Query(fmt::format("SELECT {} FROM console_users ORDER BY name", kUserCols));
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) out.push_back(UserFrom(r));
    return Ok();
  });
}

Status Store::DeleteUser(const std::string& name) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    if (auto st = EndSessions(tx, name); !st) return st;
    return Changed(tx.Exec("DELETE FROM console_users WHERE name = ?", {name}),
                   "user not found");
  });
}

Status Store::SetUserPassword(const std::string& name, const std::string& hash) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    if (auto st = EndSessions(tx, name); !st) return st;
    return Changed(tx.Exec("UPDATE console_users SET password_hash = ?, failed_logins = 0, locked_until = 0 "
                           "WHERE name = ?",
                           {hash, name}),
                   "user not found");
  });
}

Status Store::SetUserRole(const std::string& name, const std::string& role) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    if (auto st = EndSessions(tx, name); !st) return st;
    return Changed(tx.Exec("UPDATE console_users SET role = ? WHERE name = ?", {role, name}), "user not found");
  });
}

Result<int64_t> Store::AddLoginFailure(const std::string& name) {
  return Collect<int64_t>(*db_, true, [&](SqlTx& tx, int64_t& out) -> Status {
    auto rows = tx.Query(
        "UPDATE console_users SET failed_logins = failed_logins + 1 WHERE name = ? RETURNING failed_logins",
        {name});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(NotFound("user not found"));
    out = rows->front().Int(0);
    return Ok();
  });
}

Status Store::SetLoginState(const std::string& name, int64_t failed_logins, int64_t locked_until) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    return Changed(tx.Exec("UPDATE console_users SET failed_logins = ?, locked_until = ? WHERE name = ?",
                           {failed_logins, locked_until, name}),
                   "user not found");
  });
}

Status Store::AddSession(const std::string& token_hash, const SessionRecord& s) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto r = tx.Exec(
        "INSERT INTO console_sessions (token_hash, user_name, csrf, created_at, seen_at, expires_at) VALUES "
        "(?, ?, ?, ?, ?, ?)",
        {token_hash, s.user, s.csrf, s.created_at, s.seen_at, s.expires_at});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<SessionRecord> Store::GetSession(const std::string& token_hash, int64_t now) {
  return Collect<SessionRecord>(*db_, false, [&](SqlTx& tx, SessionRecord& out) -> Status {
    auto rows = tx.Query(
        "SELECT s.user_name, u.role, s.csrf, s.created_at, s.seen_at, s.expires_at FROM console_sessions s "
        "JOIN console_users u ON u.name = s.user_name WHERE s.token_hash = ? AND s.expires_at > ?",
        {token_hash, now});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(NotFound("session not found"));
    const auto& r = rows->front();
    out = SessionRecord{r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4), r.Int(5)};
    return Ok();
  });
}

Status Store::TouchSession(const std::string& token_hash, int64_t now) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto r = tx.Exec("UPDATE console_sessions SET seen_at = ? WHERE token_hash = ?", {now, token_hash});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Status Store::DeleteSession(const std::string& token_hash) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto r = tx.Exec("DELETE FROM console_sessions WHERE token_hash = ?", {token_hash});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Status Store::PruneSessions(int64_t now) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    for (const char* sql :
         {"DELETE FROM console_sessions WHERE expires_at <= ?", "DELETE FROM console_links WHERE expires_at <= ?"})
      if (auto r = tx.Exec(sql, {now}); !r) return Fail(r.error());
    return Ok();
  });
}

Status Store::AddLoginLink(const std::string& token_hash, const std::string& user, int64_t expires_at) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto r = tx.Exec("INSERT INTO console_links (token_hash, user_name, expires_at) VALUES (?, ?, ?)",
                     {token_hash, user, expires_at});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<std::string> Store::TakeLoginLink(const std::string& token_hash, int64_t now) {
  return Collect<std::string>(*db_, true, [&](SqlTx& tx, std::string& out) -> Status {
    auto rows =
        tx.Query("DELETE FROM console_links WHERE token_hash = ? RETURNING user_name, expires_at", {token_hash});
    if (!rows) return Fail(rows.error());
    if (rows->empty() || rows->front().Int(1) <= now) return Fail(NotFound("login link not valid"));
    out = rows->front().Text(0);
    return Ok();
  });
}

Status Store::AddAction(const ActionRecord& a) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto r = tx.Exec(
        "INSERT INTO console_actions (id, at, user_name, action, target, detail) VALUES (?, ?, ?, ?, ?, ?)",
        {a.id, a.at, a.user, a.action, a.target, a.detail});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<std::vector<ActionRecord>> Store::ListActions(int64_t limit) {
  return Collect<std::vector<ActionRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<ActionRecord>& out) -> Status {
        auto rows = tx.Query(
            "SELECT id, at, user_name, action, target, detail FROM console_actions ORDER BY at DESC, id LIMIT ?",
            {limit});
        if (!rows) return Fail(rows.error());
        for (const auto& r : *rows)
          out.push_back({r.Text(0), r.Int(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5)});
        return Ok();
      });
}

}  // namespace wm::server
