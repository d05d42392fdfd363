// PostgreSQL through libpq: a pool of connections, each transaction on one of them. Parameters go
// as text beside the statement, so no value is ever part of the SQL. Each connection prepares a
// statement the first time it runs it and reuses the plan after. Transactions that the server
// aborts for a serialisation failure or a deadlock are run again.
#include <fmt/core.h>
#include <libpq-fe.h>

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "server/database.h"

namespace wm::server {
namespace {

constexpr int kRetries = 5;
// Any fixed number: the key of the advisory lock that one migrating process holds.
constexpr int64_t kMigrationLock = 0x776d73727672;
// Statements a connection keeps prepared; any further one is sent with its text each time.
constexpr size_t kMaxPrepared = 256;

bool Retryable(const char* sqlstate) {
  return sqlstate && (std::string_view(sqlstate) == "40001" || std::string_view(sqlstate) == "40P01");
}

// A pooled connection and the statements prepared on it.
struct PgConn {
  PGconn* c = nullptr;
  std::map<std::string, std::string, std::less<>> prepared;  // SQL as written -> statement name
  int64_t next_name = 0;

  // After a reconnect the server knows none of the prepared statements.
  void EnsureOpen() {
    if (PQstatus(c) == CONNECTION_OK) return;
    PQreset(c);
    prepared.clear();
  }
};

// The parameters as the text libpq sends (NULL as a null pointer).
class Params {
 public:
  Params(const SqlValue* params, size_t n) : text_(n), values_(n) {
    for (size_t i = 0; i < n; ++i) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              values_[i] = nullptr;
            } else if constexpr (std::is_same_v<T, std::string>) {
              values_[i] = v.c_str();
            } else {
              if constexpr (std::is_same_v<T, double>)
                text_[i] = fmt::format("{}", v);
              else
                text_[i] = std::to_string(v);
              values_[i] = text_[i].c_str();
            }
          },
          params[i]);
    }
  }
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<const char*> values_;
};

class Tx final : public SqlTx {
 public:
  // prepare: keep the statements prepared (not for the one-off statements of a migration).
  Tx(PgConn* c, bool prepare) : c_(c), prepare_(prepare) {}

  Result<std::vector<SqlRow>> Query(std::string_view sql, const std::vector<SqlValue>& params) override {
    auto res = Run(sql, params.data(), params.size());
    if (!res) return Fail(res.error());
    PGresult* r = *res;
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
    PQclear(r);
    return rows;
  }

  Result<int64_t> Exec(std::string_view sql, const std::vector<SqlValue>& params) override {
    return ExecSpan(sql, params.data(), params.size());
  }

  bool retryable() const { return retryable_; }

 protected:
  Result<int64_t> ExecSpan(std::string_view sql, const SqlValue* params, size_t count) override {
    return Changed(Run(sql, params, count));
  }

 private:
  // The rows a statement changed; its result is freed.
  Result<int64_t> Changed(Result<PGresult*> r) {
    if (!r) return Fail(r.error());
    int64_t n = 0;
    std::string_view t = PQcmdTuples(*r);
    std::from_chars(t.data(), t.data() + t.size(), n);
    PQclear(*r);
    return n;
  }

  // The name of sql prepared on this connection; nullptr when it is sent with its text instead.
  Result<const std::string*> Prepared(std::string_view sql, int nparams) {
    if (!prepare_) return nullptr;
    if (auto it = c_->prepared.find(sql); it != c_->prepared.end()) return &it->second;
    if (c_->prepared.size() >= kMaxPrepared) return nullptr;
    std::string name = "wm" + std::to_string(++c_->next_name);
    auto r = Check(PQprepare(c_->c, name.c_str(), NumberPlaceholders(sql).c_str(), nparams, nullptr));
    if (!r) return Fail(r.error());
    PQclear(*r);
    return &c_->prepared.emplace(std::string(sql), std::move(name)).first->second;
  }

  Result<PGresult*> Run(std::string_view sql, const SqlValue* params, size_t count) {
    const Params p(params, count);
    auto name = Prepared(sql, p.count());
    if (!name) return Fail(name.error());
    if (!*name)
      return Check(PQexecParams(c_->c, NumberPlaceholders(sql).c_str(), p.count(), nullptr, p.values(), nullptr,
                                nullptr, 0));
    PGresult* r = PQexecPrepared(c_->c, (*name)->c_str(), p.count(), p.values(), nullptr, nullptr, 0);
    // A plan whose result no longer fits a changed table: prepared afresh next time.
    if (PQresultStatus(r) == PGRES_FATAL_ERROR && SqlState(r) == "0A000")
      c_->prepared.erase(c_->prepared.find(sql));
    return Check(r);
  }

  static std::string_view SqlState(const PGresult* r) {
    const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    return s ? s : "";
  }

  // A result that succeeded; otherwise its error (the result freed).
  Result<PGresult*> Check(PGresult* r) {
    const ExecStatusType s = PQresultStatus(r);
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return r;
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    retryable_ = retryable_ || Retryable(state);
    Error e(fmt::format("postgres: {}", r ? PQresultErrorMessage(r) : PQerrorMessage(c_->c)), Errc::kInvalid);
    PQclear(r);
    return Fail(std::move(e));
  }

  PgConn* c_;
  bool prepare_;
  bool retryable_ = false;
};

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
    for (auto& c : all_) PQfinish(c->c);
  }
  Engine engine() const override { return Engine::kPostgres; }

  static Result<std::unique_ptr<Database>> Open(const std::string& conninfo, int pool) {
    auto db = std::make_unique<PostgresDatabase>();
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
      db->all_.push_back(std::make_unique<PgConn>());
      db->all_.back()->c = c;
      db->idle_.push_back(db->all_.back().get());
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
  Status Run(const char* begin, std::optional<std::string> lock, const std::function<Status(SqlTx&)>& fn) {
    PgConn* c = Take();
    Status st;
    for (int attempt = 0;; ++attempt) {
      c->EnsureOpen();
      st = Simple(c->c, begin);
      bool retry = false;
      if (st && lock) st = Simple(c->c, lock->c_str());
      if (st) {
        Tx tx(c, !lock);
        st = fn(tx);
        if (st) st = Simple(c->c, "COMMIT");
        retry = !st && tx.retryable();
      }
      if (!st) (void)Simple(c->c, "ROLLBACK");
      if (st || !retry || attempt + 1 >= kRetries) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2 << attempt));
    }
    Give(c);
    return st;
  }
  // Reads run their statements one by one, each in its own snapshot: no BEGIN and COMMIT round trips
  // for what is nearly always one statement.
  Status Read(const std::function<Status(SqlTx&)>& fn) {
    PgConn* c = Take();
    c->EnsureOpen();
    Tx tx(c, true);
    Status st = fn(tx);
    Give(c);
    return st;
  }
  PgConn* Take() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !idle_.empty(); });
    PgConn* c = idle_.back();
    idle_.pop_back();
    return c;
  }
  void Give(PgConn* c) {
    {
      std::lock_guard l(mu_);
      idle_.push_back(c);
    }
    cv_.notify_one();
  }

  std::vector<std::unique_ptr<PgConn>> all_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PgConn*> idle_;  // guarded by mu_
};

}  // namespace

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

int64_t SqlRow::Int(size_t i) const {
  int64_t v = 0;
  if (IsNull(i)) return 0;
  const std::string& s = *cols_[i];
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

double SqlRow::Double(size_t i) const { return OptDouble(i).value_or(0); }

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
