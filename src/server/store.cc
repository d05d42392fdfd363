/*
 * Keeps the server's records in SQL tables, with the statements of each operation grouped in one
 * transaction. Open migrates the schema before it hands out a Store, so the other methods can
 * count on the tables. Operations that return data run through Collect, plain writes call Transact
 * directly, and in both a failed Status from the callback becomes the caller's error. Rows are
 * read by column position, so a column list, the function that reads it and the inserts that use
 * it must change together. Profiles and devices are stamped from a single generation counter kept
 * in meta.
 */
#include "server/store.h"

#include <fmt/core.h>

namespace wm::server {
namespace {

// Forward migrations, one entry per schema version; each runs in the transaction that records it.
// The statements are the common ground of SQLite and PostgreSQL.
const std::vector<std::vector<const char*>>& Migrations() {
  // A step's version is its position in this list plus one. Databases that have recorded a version
  // do not run that step again, so a schema change goes in as a new entry at the end; an edit to
  // an existing entry would reach new databases only.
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
  };
  return m;
}

// The kNotFound code lets callers tell a missing row from a database failure. Methods below also
// use it for codes and tokens that exist but can no longer be used.
Error NotFound(std::string what) { return Error(std::move(what), kNotFound); }

// The query that uses this list must name the devices table "d". The last column is the action of
// the command with the highest iat; COALESCE turns the NULL of a device without commands into an
// empty string.
constexpr const char* kDeviceCols =
    "d.id, d.app_id, d.profile, d.mode, d.platform, d.agent_version, d.detected, d.status, d.token_gen, "
    "d.generation, d.enrolled_at, d.last_seen, d.code_id, "
    "COALESCE((SELECT c.action FROM commands c WHERE c.device_id = d.id ORDER BY c.iat DESC LIMIT 1), '')";

// The indexes follow kDeviceCols, with 13 being its subselect. A column put in the middle of that
// list shifts all the indexes after it, and most such slips would still compile.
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
  return d;
}

// Works inside the caller's transaction, so SignIn reads the device in the same transaction that
// used up its token.
Result<DeviceRecord> DeviceIn(SqlTx& tx, const std::string& id) {
  auto rows = tx.Query(fmt::format("SELECT {} FROM devices d WHERE d.id = ?", kDeviceCols), {id});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(NotFound("device not found"));
  return DeviceFrom(rows->front());
}

// Serves both the SELECTs and the INSERT in AddCase, so its order binds the indexes in CaseFrom
// and the placeholders and constants in AddCase.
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
  // grounded has three states: a NULL column leaves it unset, which is not the same as a stored 0,
  // read as false.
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

// Used to read releases and to insert them, so AddRelease must bind its twelve values in this
// order.
constexpr const char* kReleaseCols =
    "id, kind, version, platform, arch, variant, sha256, size, manifest, sig, profile, created_at";

// The values fill ReleaseRecord in the order its fields are declared. Most of them are text, so
// swapping two fields there or two names in kReleaseCols would compile and mix up the data.
ReleaseRecord ReleaseFrom(const SqlRow& r) {
  return ReleaseRecord{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4),  r.Text(5),
                       r.Text(6), r.Int(7),  r.Text(8), r.Text(9), r.Text(10), r.Int(11)};
}

// A missing score is stored as NULL, which keeps it apart from a real score of 0.0.
SqlValue Opt(const std::optional<double>& d) { return d ? SqlValue(*d) : SqlValue(nullptr); }

// Runs fn in a transaction and hands back what it produced.
template <class T, class Fn>
Result<T> Collect(Database& db, bool write, Fn fn) {
  // T{} gives counters a start of zero and lists a start of empty, which the callbacks rely on
  // when they add to out. out is returned only after Transact has succeeded, so a result gathered
  // before a failure is dropped.
  T out{};
  auto st = db.Transact(write, [&](SqlTx& tx) -> Status { return fn(tx, out); });
  if (!st) return Fail(st.error());
  return out;
}

// Turns "no row matched" into a not-found error for statements that address one row by its key.
// SQLite and PostgreSQL count matched rows, even if the new values equal the old ones, so
// repeating such an update still succeeds.
Status Changed(Result<int64_t> n, const char* what) {
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(NotFound(what));
  return Ok();
}

}  // namespace

// A failed migration destroys the new Store on return, so the caller gets either a Store with a
// current schema or an error.
Result<std::unique_ptr<Store>> Store::Open(std::unique_ptr<Database> db) {
  std::unique_ptr<Store> s(new Store(std::move(db)));
  if (auto st = s->Migrate(); !st) return Fail(Error::Wrap("database: migrate", st.error()));
  return s;
}

Status Store::Migrate() {
  // The version is read and the pending steps are run in one callback. A current database gets
  // only the CREATE IF NOT EXISTS and the query.
  return db_->Migrate([&](SqlTx& tx) -> Status {
    if (auto r = tx.Exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)"); !r)
      return Fail(r.error());
    auto rows = tx.Query("SELECT MAX(version) FROM schema_version");
    if (!rows) return Fail(rows.error());
    // MAX over an empty table gives one row holding NULL, not an empty result, so on a new
    // database the starting version of 0 depends on Int reading NULL as 0.
    int64_t have = rows->empty() ? 0 : rows->front().Int(0);
    const auto& steps = Migrations();
    // Without this check the loop below would simply have nothing to do, and the server would go
    // on with tables it does not know. With one step in the list, a recorded version of 2 is
    // refused.
    if (have > static_cast<int64_t>(steps.size()))
      return Fail(fmt::format("schema version {} is newer than this server knows ({})", have, steps.size()),
                  Errc::kInvalid);
    // The recorded version equals the number of steps done, so it is also the index of the first
    // one still to run: 0 starts at steps[0], which is recorded as version 1, and 1 runs nothing
    // while the list has one entry.
    for (auto v = static_cast<size_t>(have); v < steps.size(); ++v) {
      for (const char* stmt : steps[v])
        if (auto r = tx.Exec(stmt); !r) return Fail(Error::Wrap(fmt::format("version {}", v + 1), r.error()));
      // Each version adds a row instead of changing one, which is why the readers take
      // MAX(version).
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

// The first value stored under key wins. The insert does nothing when the key exists, and the read
// then returns whatever is there: with "a" stored, a call that offers "b" gets "a" back. Callers
// must use the returned value and not the one they passed in, so that servers sharing a database
// agree.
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
        // A missing key is not an error: out stays without a value. A key stored with an empty
        // string gives a value that is empty.
        if (!rows->empty()) out = rows->front().Text(0);
        return Ok();
      });
}

Status Store::SetMeta(const std::string& key, const std::string& value) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    // The placeholders are positional, so value is bound twice, once for the insert and once for
    // the update.
    auto r = tx.Exec("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = ?",
                     {key, value, value});
    if (!r) return Fail(r.error());
    return Ok();
  });
}

namespace {
// Counts up in one statement, leaving no gap between reading and writing in which two callers
// could take the same number. meta holds text, hence the casts: the first call stores '1', and a
// stored '9' becomes 9 + 1 and then '10'. The column is written meta.value because PostgreSQL
// finds a bare "value" ambiguous here. It takes the running transaction so that a number is drawn
// together with the row it stamps.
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
  // Opens a transaction of its own, so it is for callers that have none. Methods here that stamp a
  // row call NextGenerationIn on their own transaction instead.
  return Collect<int64_t>(*db_, true, [](SqlTx& tx, int64_t& out) -> Status {
    auto g = NextGenerationIn(tx);
    if (!g) return Fail(g.error());
    out = *g;
    return Ok();
  });
}

// ---- Profiles ----

Status Store::PutProfile(const std::string& name, const std::string& settings, int64_t now) {
  // Each save draws a new generation, even when the settings are the same as before. The counter
  // is shared with devices, so numbers can be compared across both: a profile saved at 7 and a
  // device moved next get 7 and 8.
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto g = NextGenerationIn(tx);
    if (!g) return Fail(g.error());
    // settings, generation and time are bound twice, first for a new row and then for the update
    // of an existing one.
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
    // Unlike GetMeta, a missing name is an error here, so callers need no second check for an
    // empty record.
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
    // The check shares a transaction with the delete. An uninstalled device still holds its
    // profile, as only revoked ones are left out. A code holds it while it is not revoked and has
    // uses left, whatever its expiry time. The two counts are added, so one device and no codes
    // gives 1 and the delete is refused.
    auto used = tx.Query(
        "SELECT (SELECT COUNT(*) FROM devices WHERE profile = ? AND status <> 'revoked') + "
        "(SELECT COUNT(*) FROM enrol_codes WHERE profile = ? AND revoked = 0 AND uses_left > 0)",
        {name, name});
    if (!used) return Fail(used.error());
    if (!used->empty() && used->front().Int(0) > 0)
      return Fail(fmt::format("profile {} is in use by devices or enrolment codes", name), Errc::kInvalid);
    // An unknown name that nothing refers to passes the check above with a count of 0 and is
    // reported as not found here.
    return Changed(tx.Exec("DELETE FROM profiles WHERE name = ?", {name}), "profile not found");
  });
}

// ---- Enrolment codes and identity ----

Status Store::AddCode(const CodeRecord& c, const std::string& code_hash) {
  // Only the hash of the code reaches the table. The column is UNIQUE, so adding a code whose hash
  // is already there fails, even if the earlier one is revoked or used up.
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
        // The code hash is left out of the list; the id is the handle to use with RevokeCode.
        // Sorting by id after the time keeps the order stable for codes made in the same moment.
        auto rows = tx.Query(
            "SELECT id, app_id, profile, mode, uses_left, uses_total, expires_at, revoked, created_at FROM "
            "enrol_codes "
            "ORDER BY created_at, id");
        if (!rows) return Fail(rows.error());
        // Flags are stored as BIGINT 0 or 1 throughout the schema, so revoked is turned back into
        // a bool here.
        for (const auto& r : *rows)
          out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Int(5), r.Int(6),
                         r.Int(7) != 0, r.Int(8)});
        return Ok();
      });
}

// Marks the row instead of deleting it, so the code stays in ListCodes. Revoking it again
// succeeds, and devices already enrolled with it are not touched.
Status Store::RevokeCode(const std::string& id) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    return Changed(tx.Exec("UPDATE enrol_codes SET revoked = 1 WHERE id = ?", {id}),
                   "enrolment code not found");
  });
}

// Uses up one enrolment, creates the device and stores its first sign-in token, all in one
// transaction. fresh supplies the id, platform, agent version, detected text and token generation;
// the other stored fields come from the code, the arguments or the counter.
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
    // One answer covers an unknown code, another app's code and one that is used up, revoked or
    // expired, so the caller cannot tell which it was. A code with one use left goes to 0 on the
    // first call and matches no row on the second. At the exact second of expires_at it is already
    // invalid.
    if (rows->empty()) return Fail(NotFound("enrolment code not valid"));
    // Profile and mode are overwritten from the code's row, so whatever fresh holds for them has
    // no effect on what the device is granted.
    DeviceRecord d = fresh;
    d.code_id = rows->front().Text(0);
    d.profile = rows->front().Text(1);
    d.mode = rows->front().Text(2);
    d.app_id = app_id;
    d.status = "active";
    d.enrolled_at = d.last_seen = now;
    // The generation is drawn only after the code has been accepted, from the same counter that
    // stamps profiles.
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
    // This must follow the device insert, because device_id refers to a row in devices.
    r = tx.Exec("INSERT INTO signin_tokens (hash, device_id, expires_at) VALUES (?, ?, ?)",
                {signin_hash, d.id, signin_expires});
    if (!r) return Fail(r.error());
    out = std::move(d);
    return Ok();
  });
}

// Trades a sign-in token for a refresh token. DELETE with RETURNING finds and removes the token in
// one step, so two requests with the same token cannot both get its row.
Result<DeviceRecord> Store::SignIn(const std::string& signin_hash, const std::string& refresh_hash,
                                   int64_t now) {
  return Collect<DeviceRecord>(*db_, true, [&](SqlTx& tx, DeviceRecord& out) -> Status {
    auto rows =
        tx.Query("DELETE FROM signin_tokens WHERE hash = ? RETURNING device_id, expires_at", {signin_hash});
    if (!rows) return Fail(rows.error());
    // The expiry is compared after the delete, so the row has to return it. A token that expires
    // at 100 is refused when now is 100.
    if (rows->empty() || rows->front().Int(1) <= now) return Fail(NotFound("sign-in token not valid"));
    auto d = DeviceIn(tx, rows->front().Text(0));
    if (!d) return Fail(d.error());
    // MarkUninstalled removes refresh tokens but not sign-in tokens, so a sign-in token can
    // outlive the active state of its device. This check keeps it from producing a new refresh
    // token.
    if (d->status != "active") return Fail(NotFound("device not active"));
    // Earlier refresh tokens of the device stay in place, so a device can hold several at once.
    auto r = tx.Exec("INSERT INTO refresh_tokens (hash, device_id, created_at) VALUES (?, ?, ?)",
                     {refresh_hash, d->id, now});
    if (!r) return Fail(r.error());
    out = std::move(*d);
    return Ok();
  });
}

// Only looks the token up: it is neither replaced nor given a new time. Refresh tokens carry no
// expiry, and within this class they end when the device is revoked or uninstalled. The status
// test is part of the query, so a token of an inactive device looks the same as an unknown one.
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
        // Devices enrolled in the same second are ordered by id, which keeps the list stable
        // between calls.
        auto rows =
            tx.Query(fmt::format("SELECT {} FROM devices d ORDER BY d.enrolled_at, d.id", kDeviceCols));
        if (!rows) return Fail(rows.error());
        for (const auto& r : *rows) out.push_back(DeviceFrom(r));
        return Ok();
      });
}

// Keeps the row, since audit, cases and other tables refer to it, and changes its status instead.
// token_gen rises in the same statement, so a number noted earlier no longer matches: 3 becomes 4.
// A second call succeeds and raises it again.
Status Store::RevokeDevice(const std::string& id) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto st = Changed(
        tx.Exec("UPDATE devices SET status = 'revoked', token_gen = token_gen + 1 WHERE id = ?", {id}),
        "device not found");
    // An unknown device ends here, before any tokens are deleted.
    if (!st) return st;
    for (const char* sql :
         {"DELETE FROM refresh_tokens WHERE device_id = ?", "DELETE FROM signin_tokens WHERE device_id = ?"})
      if (auto r = tx.Exec(sql, {id}); !r) return Fail(r.error());
    return Ok();
  });
}

// devices.profile has no foreign key, so this lookup is what keeps a device from being given a
// profile that does not exist.
Status Store::SetDeviceProfile(const std::string& id, const std::string& profile) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto p = tx.Query("SELECT name FROM profiles WHERE name = ?", {profile});
    if (!p) return Fail(p.error());
    if (p->empty()) return Fail(NotFound(fmt::format("profile {} not found", profile)));
    // The device gets a new generation even when the profile is the one it already has, so each
    // successful call shows as a change.
    auto g = NextGenerationIn(tx);
    if (!g) return Fail(g.error());
    return Changed(tx.Exec("UPDATE devices SET profile = ?, generation = ? WHERE id = ?", {profile, *g, id}),
                   "device not found");
  });
}

Status Store::TouchDevice(const std::string& id, int64_t now, const std::string& version,
                          const std::string& platform) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    // An empty version or platform means "not reported" and keeps the stored one. Each is bound
    // twice, once for the test and once for the value. last_seen is set in either case.
    auto r = tx.Exec(
        "UPDATE devices SET last_seen = ?, agent_version = CASE WHEN ? = '' THEN agent_version ELSE ? END, "
        "platform = CASE WHEN ? = '' THEN platform ELSE ? END WHERE id = ?",
        {now, version, version, platform, platform, id});
    // The row count is not looked at, so an unknown id changes nothing and still returns Ok.
    if (!r) return Fail(r.error());
    return Ok();
  });
}

// The status condition keeps a revoked device from turning into an uninstalled one. A repeated
// report matches no row, leaves last_seen alone and still succeeds. token_gen is not changed here,
// unlike in RevokeDevice.
Status Store::MarkUninstalled(const std::string& id, int64_t now) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto r =
        tx.Exec("UPDATE devices SET status = 'uninstalled', last_seen = ? WHERE id = ? AND status = 'active'",
                {now, id});
    if (!r) return Fail(r.error());
    // Runs whether or not the update matched, so no refresh token is left for this id.
    if (auto d = tx.Exec("DELETE FROM refresh_tokens WHERE device_id = ?", {id}); !d) return Fail(d.error());
    return Ok();
  });
}

// ---- Device uploads ----

Result<int64_t> Store::AddAudit(const std::string& device_id, const std::vector<AuditRecord>& events) {
  // Rows go in batches, one statement each: a device's upload is one round trip per 100 events.
  constexpr size_t kBatch = 100;
  // The batches share one transaction. 250 events become statements for 0 to 99, 100 to 199 and
  // 200 to 249; an empty list runs no statement and gives 0.
  return Collect<int64_t>(*db_, true, [&](SqlTx& tx, int64_t& out) -> Status {
    for (size_t from = 0; from < events.size(); from += kBatch) {
      const size_t to = std::min(events.size(), from + kBatch);
      std::string sql =
          "INSERT INTO audit (device_id, event_key, ts, action, path, reason, category, danger, "
          "threat_level, "
          "received_at) VALUES ";
      std::vector<SqlValue> params;
      // Ten values per row make 1000 for a full batch. A larger kBatch or more columns must stay
      // within the number of parameters that the database accepts in one statement.
      params.reserve((to - from) * 10);
      for (size_t i = from; i < to; ++i) {
        const auto& e = events[i];
        // Only the first row of a batch goes without the leading comma. The number of marks must
        // equal the number of columns above and of values pushed below.
        sql += i == from ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        // The values follow the column list of the INSERT, where danger comes before threat_level;
        // ListAudit reads these two the other way round.
        for (SqlValue v : {SqlValue(device_id), SqlValue(e.key), SqlValue(e.ts), SqlValue(e.action),
                           SqlValue(e.path), SqlValue(e.reason), SqlValue(e.category), Opt(e.danger),
                           SqlValue(e.threat_level), SqlValue(e.received_at)})
          params.push_back(std::move(v));
      }
      // A device may send an event again after a lost answer; its key then exists and the row is
      // skipped. This also covers the same key twice in one upload.
      sql += " ON CONFLICT (device_id, event_key) DO NOTHING";
      auto r = tx.Exec(sql, params);
      if (!r) return Fail(r.error());
      // Skipped rows are not counted, so the result is the number of new events: three sent with
      // one already stored gives 2.
      out += *r;
    }
    return Ok();
  });
}

Result<std::vector<AuditRecord>> Store::ListAudit(const std::string& device_id, int64_t limit) {
  return Collect<std::vector<AuditRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<AuditRecord>& out) -> Status {
        // The order is oldest first, so limit cuts off the newest events: with 500 rows and a
        // limit of 100, the first 100 received come back. The columns are in the order in which
        // the record below is filled, not that of the table.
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

// A report is the whole list and replaces the previous one, so an empty list clears the device's
// entries. Deleting and inserting in one transaction keeps others from seeing the gap between
// them.
Status Store::ReplaceDiscovered(const std::string& device_id, const std::vector<DiscoveredRecord>& list,
                                int64_t now) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    if (auto r = tx.Exec("DELETE FROM discovered WHERE device_id = ?", {device_id}); !r)
      return Fail(r.error());
    for (const auto& d : list) {
      auto r = tx.Exec(
          "INSERT INTO discovered (device_id, agent_id, label, path, uncurated, root, globs, reported_at) "
          "VALUES "
          "(?, ?, ?, ?, ?, ?, ?, ?)",
          {device_id, d.agent_id, d.label, d.path, int64_t{d.uncurated}, d.root, d.globs, now});
      if (!r) return Fail(r.error());
    }
    return Ok();
  });
}

Result<std::vector<DiscoveredRecord>> Store::ListDiscovered(const std::string& device_id) {
  return Collect<std::vector<DiscoveredRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<DiscoveredRecord>& out) -> Status {
        // root comes before uncurated here, unlike in the table, to fit the order in which the
        // record is filled.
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
    // The 17 bound values cover the columns up to received_at; the constants then fill decision,
    // decided_at, outcome and acked_at, so a new case starts open. When the case is sent again the
    // stored row stays as it is, so a decision already made is not reset, and the call still
    // returns Ok.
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

// Returns how many samples were new, as duplicates of a device's sample id add 0. Each sample
// carries its own device_id, so one call may cover several devices.
Result<int64_t> Store::AddSamples(const std::vector<SampleRecord>& samples) {
  return Collect<int64_t>(*db_, true, [&](SqlTx& tx, int64_t& out) -> Status {
    for (const auto& s : samples) {
      auto r = tx.Exec(
          "INSERT INTO samples (device_id, id, ts, body, received_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT "
          "(device_id, id) DO NOTHING",
          {s.device_id, s.id, s.ts, s.body, s.received_at});
      if (!r) return Fail(r.error());
      out += *r;
    }
    return Ok();
  });
}

Result<std::vector<SampleRecord>> Store::ListSamples(const std::string& device_id) {
  return Collect<std::vector<SampleRecord>>(
      *db_, false, [&](SqlTx& tx, std::vector<SampleRecord>& out) -> Status {
        // An empty device_id selects the samples of all devices, which is why it is bound twice:
        // once for that test and once for the match.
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
        // Both filters can be switched off by their value: an empty device_id takes in all
        // devices, and open_only sent as 0 makes the last condition true for each row. A case is
        // open while its decision is the empty string.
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
  // Returns all matches, leaving it to the caller to deal with more than one. Even a full id can
  // match twice, because ids are unique only within a device. An empty prefix matches every case
  // of the chosen devices.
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

// The first decision stands. The test for an empty decision is part of the UPDATE, so of two
// callers racing only one changes the row. As the empty string marks an open case, decision must
// not be empty.
Status Store::DecideCase(const std::string& device_id, const std::string& case_id,
                         const std::string& decision, int64_t now) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    auto n = tx.Exec(
        "UPDATE cases SET decision = ?, decided_at = ? WHERE device_id = ? AND id = ? AND decision = ''",
        {decision, now, device_id, case_id});
    if (!n) return Fail(n.error());
    if (*n > 0) return Ok();
    // Nothing was updated, so this query finds out why: no such case, or one decided earlier. The
    // second gives EALREADY with the stored decision, even when the caller asked for the same one.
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
    // A decision stays in this list until AckDecision stores an outcome for it, so a device that
    // asks again before acknowledging gets it again. Older decisions come first.
    auto rows = tx.Query(
        "SELECT id, decision FROM cases WHERE device_id = ? AND decision <> '' AND outcome = '' ORDER BY "
        "decided_at, id",
        {device_id});
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) out.emplace_back(r.Text(0), r.Text(1));
    return Ok();
  });
}

// Stores the first outcome and leaves it in place: a later call with a different one returns Ok
// and changes nothing. outcome must not be empty, or the decision would stay in PendingDecisions.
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
    // Reached for an unknown case and for one still open, as the query asks for a decision.
    if (rows->empty()) return Fail(NotFound("no decision for this case"));
    return Ok();
  });
}

// ---- Owner commands ----

Result<int64_t> Store::LastCommandIat(const std::string& device_id) {
  return Collect<int64_t>(*db_, false, [&](SqlTx& tx, int64_t& out) -> Status {
    // MAX over no rows is NULL, so COALESCE gives 0 for a device that has had no command. Expired
    // commands count too.
    auto rows = tx.Query("SELECT COALESCE(MAX(iat), 0) FROM commands WHERE device_id = ?", {device_id});
    if (!rows) return Fail(rows.error());
    out = rows->empty() ? 0 : rows->front().Int(0);
    return Ok();
  });
}

Status Store::AddCommand(const CommandRecord& c) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    // The iat is stored as given, without a comparison to earlier commands. The highest iat
    // decides which command is current, so a command added later with a lower iat does not take
    // over.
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
        // Picks the newest command first and leaves the expiry to the code below. With the expiry
        // in the WHERE clause, an older command could come back into force once a newer one had
        // run out.
        auto rows = tx.Query(
            "SELECT id, device_id, action, token, iat, exp, created_at FROM commands WHERE device_id = ? "
            "ORDER BY "
            "iat DESC LIMIT 1",
            {device_id});
        if (!rows) return Fail(rows.error());
        if (rows->empty()) return Ok();
        const auto& r = rows->front();
        // A newer command replaces the older ones for good. With one of iat 10 and exp 100 and
        // another of iat 20 and exp 50, the result at 60 is empty, although the first has not
        // expired.
        if (r.Int(5) <= now) return Ok();
        out = CommandRecord{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Int(5), r.Int(6)};
        return Ok();
      });
}

// ---- Published files ----

Status Store::AddRelease(const ReleaseRecord& r) {
  return db_->Transact(true, [&](SqlTx& tx) -> Status {
    // Only the id must be unique. The same file or version can be entered more than once, which is
    // why the lookups below take the newest match.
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
        // An empty kind lists releases of all kinds.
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
        // The newest is chosen by creation time, not by comparing versions. A release with an
        // empty profile is open to all profiles and competes on equal terms with one made for the
        // given profile: a general release at 100 wins over a specific one at 90. An empty
        // platform matches any, and id settles a tie in time.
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
        // The same content can be published under several ids, so the latest entry is the one
        // returned.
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
        // version and platform must match exactly, and profile is not considered; an empty
        // platform is no wildcard here, unlike in LatestRelease.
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

// Counts this call and returns the total including it, so a device's first call of a day gives 1
// and the next 2. Insert and increment are one statement, so parallel calls get different numbers.
// A new day text starts a new row, so nothing needs resetting.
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

}  // namespace wm::server
