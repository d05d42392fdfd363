// PostgreSQL through libpq: a pool of connections, each transaction on one of them. Parameters go
// as text beside the statement (PQexecParams), so no value is ever part of the SQL. Transactions
// that the server aborts for a serialisation failure or a deadlock are run again.
#include <fmt/core.h>
#include <libpq-fe.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/database.h"

namespace wm::server {
namespace {

// Counts attempts in all, the first one included.
constexpr int kRetries = 5;
// Any fixed number: the key of the advisory lock that one migrating process holds.
constexpr int64_t kMigrationLock = 0x776d73727672;

// 40001 is a serialisation failure and 40P01 a deadlock. A null sqlstate, as when the connection
// is lost, is not retried.
bool Retryable(const char* sqlstate) {
  return sqlstate && (std::string_view(sqlstate) == "40001" || std::string_view(sqlstate) == "40P01");
}

// Runs statements on a connection borrowed from the pool; BEGIN, COMMIT and ROLLBACK are left to
// PostgresDatabase.
class Tx final : public SqlTx {
 public:
  explicit Tx(PGconn* c) : c_(c) {}

  Result<std::vector<SqlRow>> Query(std::string_view sql, const std::vector<SqlValue>& params) override {
    PGresult* r = Run(sql, params);
    if (!r) return Fail(last_);
    std::vector<SqlRow> rows;
    const int n = PQntuples(r), m = PQnfields(r);
    rows.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      std::vector<std::optional<std::string>> cols(static_cast<size_t>(m));
      for (int j = 0; j < m; ++j)
        if (!PQgetisnull(r, i, j))
          cols[static_cast<size_t>(j)] =
              std::string(PQgetvalue(r, i, j), static_cast<size_t>(PQgetlength(r, i, j)));
      rows.emplace_back(std::move(cols));
    }
    // The values were copied into rows, since PQclear frees the memory that PQgetvalue points to.
    PQclear(r);
    return rows;
  }

  Result<int64_t> Exec(std::string_view sql, const std::vector<SqlValue>& params) override {
    PGresult* r = Run(sql, params);
    if (!r) return Fail(last_);
    int64_t n = 0;
    // PQcmdTuples gives an empty string for statements without a row count, such as CREATE TABLE;
    // n then stays 0.
    std::string_view t = PQcmdTuples(r);
    std::from_chars(t.data(), t.data() + t.size(), n);
    PQclear(r);
    return n;
  }

  bool retryable() const { return retryable_; }

 private:
  // Returns a result the caller must PQclear, or null after setting last_ and retryable_.
  PGresult* Run(std::string_view sql, const std::vector<SqlValue>& params) {
    // Sized up front and never grown: values keeps pointers into these strings, which a
    // reallocation would break.
    std::vector<std::string> text(params.size());
    std::vector<const char*> values(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              // A null pointer is how libpq takes an SQL NULL; an empty string would be a value.
              values[i] = nullptr;
            } else {
              if constexpr (std::is_same_v<T, std::string>)
                text[i] = v;
              else if constexpr (std::is_same_v<T, double>)
                text[i] = fmt::format("{}", v);
              else
                text[i] = std::to_string(v);
              values[i] = text[i].c_str();
            }
          },
          params[i]);
    }
    const std::string stmt = NumberPlaceholders(sql);
    // Without parameter types the server infers them from the statement. The final 0 asks for
    // results as text, which SqlRow expects.
    PGresult* r = PQexecParams(c_, stmt.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
    const ExecStatusType s = PQresultStatus(r);
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return r;
    // r may be null here when libpq could not make a result; its accessors and PQclear accept
    // that.
    retryable_ = Retryable(PQresultErrorField(r, PG_DIAG_SQLSTATE));
    last_ =
        Error(fmt::format("postgres: {}", r ? PQresultErrorMessage(r) : PQerrorMessage(c_)), Errc::kInvalid);
    PQclear(r);
    return nullptr;
  }

  PGconn* c_;
  Error last_;
  bool retryable_ = false;
};

// Runs fixed text without parameters. PGRES_TUPLES_OK counts as success because the advisory lock
// is taken with a SELECT.
Status Simple(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  std::string msg = ok ? "" : PQresultErrorMessage(r);
  PQclear(r);
  if (!ok) return Fail(fmt::format("postgres: {}: {}", sql, msg), Errc::kInvalid);
  return Ok();
}

class PostgresDatabase final : public Database {
 public:
  ~PostgresDatabase() override {
    for (PGconn* c : all_) PQfinish(c);
  }
  Engine engine() const override { return Engine::kPostgres; }

  static Result<std::unique_ptr<Database>> Open(const std::string& conninfo, int pool) {
    auto db = std::make_unique<PostgresDatabase>();
    db->conninfo_ = conninfo;
    // When a later connection fails, the destructor of db closes those opened before it. The
    // failed one is not yet in all_, so it is finished by hand, after its message is copied.
    for (int i = 0; i < std::max(1, pool); ++i) {
      PGconn* c = PQconnectdb(conninfo.c_str());
      if (PQstatus(c) != CONNECTION_OK) {
        // The message names the server, never the password.
        std::string m = PQerrorMessage(c);
        PQfinish(c);
        return Fail(fmt::format("postgres: connect: {}", m), Errc::kInvalid);
      }
      // Notices ("already exists, skipping") are not for the server's log.
      PQsetNoticeProcessor(
          c, [](void*, const char*) {}, nullptr);
      db->all_.push_back(c);
      db->idle_.push_back(c);
    }
    return std::unique_ptr<Database>(std::move(db));
  }

  Status Transact(bool write, const std::function<Status(SqlTx&)>& fn) override {
    if (!write) return Read(fn);
    return Run("BEGIN", std::nullopt, fn);
  }

  Status Migrate(const std::function<Status(SqlTx&)>& fn) override {
    return Run("BEGIN", "SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")", fn);
  }

 private:
  // Runs fn between begin and COMMIT, on one connection for all attempts. fn can run up to
  // kRetries times, so whatever it writes outside the transaction must be reset when it starts.
  Status Run(const char* begin, std::optional<std::string> lock, const std::function<Status(SqlTx&)>& fn) {
    PGconn* c = Take();
    Status st;
    for (int attempt = 0;; ++attempt) {
      // A pooled connection may have dropped while idle. If the reset fails too, BEGIN reports the
      // error.
      if (PQstatus(c) != CONNECTION_OK) PQreset(c);
      st = Simple(c, begin);
      bool retry = false;
      // Taken before fn, so a waiting migrator looks at the schema only after the one ahead has
      // finished. The lock belongs to the transaction, so COMMIT or ROLLBACK releases it.
      if (st && lock) st = Simple(c, lock->c_str());
      if (st) {
        Tx tx(c);
        st = fn(tx);
        if (st) st = Simple(c, "COMMIT");
        retry = !st && tx.retryable();
      }
      // Leaves the connection outside any transaction before the next attempt or its return to the
      // pool. After a failed BEGIN the server merely warns.
      if (!st) (void)Simple(c, "ROLLBACK");
      if (st || !retry || attempt + 1 >= kRetries) break;
      // Waits 2, 4, 8 and 16 ms after the first four attempts, so that the competing transaction
      // can finish.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 << attempt));
    }
    Give(c);
    return st;
  }
  // Reads run their statements one by one, each in its own snapshot: no BEGIN and COMMIT round trips
  // for what is nearly always one statement.
  Status Read(const std::function<Status(SqlTx&)>& fn) {
    PGconn* c = Take();
    if (PQstatus(c) != CONNECTION_OK) PQreset(c);
    Tx tx(c);
    Status st = fn(tx);
    Give(c);
    return st;
  }
  // Blocks without a time limit until a connection is idle. fn must therefore not open another
  // transaction on this database: with a pool of 1 it would wait for itself.
  PGconn* Take() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !idle_.empty(); });
    PGconn* c = idle_.back();
    idle_.pop_back();
    return c;
  }
  void Give(PGconn* c) {
    {
      std::lock_guard l(mu_);
      idle_.push_back(c);
    }
    // Notified after the lock is released, so the woken thread need not wait for mu_.
    cv_.notify_one();
  }

  std::string conninfo_;
  // Owns the connections until the destructor; idle_ holds just those not lent out.
  std::vector<PGconn*> all_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;  // guarded by mu_
};

}  // namespace

// "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2". A doubled quote inside a
// literal closes and reopens it, so the text after it still counts as quoted.
std::string NumberPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (char ch : sql) {
    if (quote) {
      if (ch == quote) quote = 0;
      out += ch;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
      out += ch;
    } else if (ch == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::unique_ptr<Database>> OpenPostgres(const std::string& conninfo, int pool) {
  return PostgresDatabase::Open(conninfo, pool);
}

// NULL, a missing column and text that does not start with a number give 0. Parsing stops at the
// first other character, so "12.7" gives 12.
int64_t SqlRow::Int(size_t i) const {
  int64_t v = 0;
  if (IsNull(i)) return 0;
  const std::string& s = *cols_[i];
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

double SqlRow::Double(size_t i) const { return OptDouble(i).value_or(0); }

// Unlike Double, keeps NULL or unreadable text apart from a real 0.
std::optional<double> SqlRow::OptDouble(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  const std::string& s = *cols_[i];
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

Result<std::unique_ptr<Database>> OpenDatabase(const std::string& url, int pool) {
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) return OpenPostgres(url, pool);
  std::string path = url;
  if (path.starts_with("sqlite:")) path = path.substr(7);
  if (path.starts_with("//")) path = path.substr(2);
  if (path.empty()) return Fail("database: empty SQLite path", Errc::kInvalid);
  return OpenSqlite(path, pool);
}

}  // namespace wm::server
