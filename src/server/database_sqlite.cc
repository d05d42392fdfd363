// SQLite: one file in WAL mode. Writers share one connection behind a mutex, so writes queue in
// this process instead of sleeping in SQLite's busy handler; readers each take a connection of
// their own from a small pool. Other processes (the admin command line) wait through the busy
// time-out.
#include <fcntl.h>
#include <fmt/core.h>
#include <sqlite3.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/fs.h"
#include "server/database.h"

namespace wm::server {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Reads the message of the latest failed call on db, so it has to run before anything else uses
// that connection. A null db means sqlite3_open_v2 could not even allocate a handle.
Error SqliteError(sqlite3* db, std::string_view what) {
  return Error(fmt::format("sqlite: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"),
               Errc::kInvalid);
}

// One connection with its cache of prepared statements. It is opened without SQLite's own mutex,
// so one thread at a time may use it; SqliteDatabase sees to that with write_mu_ or by taking the
// connection out of idle_.
class Conn {
 public:
  ~Conn() {
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  static Result<std::unique_ptr<Conn>> Open(const std::string& path) {
    auto c = std::make_unique<Conn>();
    int rc = sqlite3_open_v2(path.c_str(), &c->db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return Fail(SqliteError(c->db_, "open " + path));
    sqlite3_busy_timeout(c->db_, kBusyTimeoutMs);
    // WAL mode stays with the file, but the other two settings last only as long as the
    // connection, so each connection runs them all.
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
      if (auto st = c->Run(pragma); !st) return Fail(st.error());
    }
    return c;
  }
  Status Run(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      return Fail(fmt::format("sqlite: {}: {}", sql, m), Errc::kInvalid);
    }
    return Ok();
  }
  // Compiles each distinct SQL text once and hands out the cached statement afterwards. The cache
  // owns it and drops nothing until the connection closes, so values belong in parameters, not in
  // the text.
  Result<sqlite3_stmt*> Prepare(std::string_view sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                           nullptr) != SQLITE_OK)
      return Fail(SqliteError(db_, "prepare"));
    stmts_.emplace(std::string(sql), st);
    return st;
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> stmts_;
};

// Lives only for one call of fn; SqliteDatabase::Run begins and ends the transaction around it.
class Tx final : public SqlTx {
 public:
  explicit Tx(Conn* c) : c_(c) {}

  Result<std::vector<SqlRow>> Query(std::string_view sql, const std::vector<SqlValue>& params) override {
    std::vector<SqlRow> rows;
    auto st = Step(sql, params, &rows);
    if (!st) return Fail(st.error());
    return rows;
  }
  Result<int64_t> Exec(std::string_view sql, const std::vector<SqlValue>& params) override {
    auto st = Step(sql, params, nullptr);
    if (!st) return Fail(st.error());
    // Rows changed directly by the latest INSERT, UPDATE or DELETE; changes made by triggers or
    // foreign key actions are not counted.
    return static_cast<int64_t>(sqlite3_changes(c_->db()));
  }

 private:
  Status Step(std::string_view sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows) {
    auto prepared = c_->Prepare(sql);
    if (!prepared) return Fail(prepared.error());
    sqlite3_stmt* st = *prepared;
    // A cached statement may still hold the values of its last run, and SQLite refuses to bind to
    // one that is still in the middle of a run.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    // SQLite reads an unbound parameter as NULL, so a short list would run with wrong data instead
    // of failing.
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(st))
      return Fail(fmt::format("sqlite: {} parameters for {}", params.size(), sql), Errc::kInvalid);
    for (size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(st, at);
            if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(st, at, v);
            if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(st, at, v);
            if constexpr (std::is_same_v<T, std::string>)
              return sqlite3_bind_text64(st, at, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          },
          params[i]);
      if (rc != SQLITE_OK) return Fail(SqliteError(c_->db(), "bind"));
    }
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        Error e = SqliteError(c_->db(), "step");
        sqlite3_reset(st);
        return Fail(e);
      }
      if (!rows) continue;
      const int n = sqlite3_column_count(st);
      std::vector<std::optional<std::string>> cols(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL:
            break;
          case SQLITE_FLOAT:
            cols[static_cast<size_t>(i)] = fmt::format("{}", sqlite3_column_double(st, i));
            break;
          default: {
            // Integers arrive here too, as text: 42 becomes "42". An empty blob may give a null
            // pointer and becomes an empty string, while a NULL column keeps an empty optional, so
            // the two stay apart.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(st, i));
            cols[static_cast<size_t>(i)] =
                std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
          }
        }
      }
      rows->emplace_back(std::move(cols));
    }
    sqlite3_reset(st);
    return Ok();
  }
  Conn* c_;
};

class SqliteDatabase final : public Database {
 public:
  Engine engine() const override { return Engine::kSqlite; }

  static Result<std::unique_ptr<Database>> Open(const std::string& path, int readers) {
    // The file holds every device's records: nobody but the server's user reads it.
    if (auto st = fs::MkdirAll(fs::Dir(path), 0700); !st) return Fail(st.error());
    // Creates the file with mode 0600 before SQLite can create it with wider rights. The
    // descriptor is closed before any connection opens, because closing it later would drop the
    // POSIX locks this process holds on the file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
    ::close(fd);
    auto db = std::make_unique<SqliteDatabase>();
    auto w = Conn::Open(path);
    if (!w) return Fail(w.error());
    db->writer_ = std::move(*w);
    // Without a reader, a read in Transact would wait for ever, so a count of 0 or less still
    // opens one.
    for (int i = 0; i < std::max(1, readers); ++i) {
      auto r = Conn::Open(path);
      if (!r) return Fail(r.error());
      db->idle_.push_back(r->get());
      db->readers_.push_back(std::move(*r));
    }
    return std::unique_ptr<Database>(std::move(db));
  }

  // fn must not call Transact again: a nested write would lock write_mu_ twice, and a nested read
  // could wait for a connection its own caller holds.
  Status Transact(bool write, const std::function<Status(SqlTx&)>& fn) override {
    if (write) {
      std::lock_guard l(write_mu_);
      // Takes the write lock at the start, where the busy time-out applies; a transaction that
      // reads first and then upgrades can fail at once.
      return Run(writer_.get(), "BEGIN IMMEDIATE", fn);
    }
    Conn* c = nullptr;
    {
      std::unique_lock l(pool_mu_);
      pool_cv_.wait(l, [&] { return !idle_.empty(); });
      c = idle_.back();
      idle_.pop_back();
    }
    Status st = Run(c, "BEGIN", fn);
    {
      std::lock_guard l(pool_mu_);
      idle_.push_back(c);
    }
    pool_cv_.notify_one();
    return st;
  }

  Status Migrate(const std::function<Status(SqlTx&)>& fn) override { return Transact(true, fn); }

 private:
  static Status Run(Conn* c, const char* begin, const std::function<Status(SqlTx&)>& fn) {
    if (auto st = c->Run(begin); !st) return st;
    Tx tx(c);
    Status st = fn(tx);
    if (st) st = c->Run("COMMIT");
    // Also follows a failed COMMIT, which can leave the transaction open. The result is dropped
    // because SQLite may have rolled back already, and st keeps the first error.
    if (!st) (void)c->Run("ROLLBACK");
    return st;
  }

  std::mutex write_mu_;  // serialises the writer connection
  std::unique_ptr<Conn> writer_;
  std::vector<std::unique_ptr<Conn>> readers_;
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::vector<Conn*> idle_;  // guarded by pool_mu_
};

}  // namespace

Result<std::unique_ptr<Database>> OpenSqlite(const std::string& path, int readers) {
  return SqliteDatabase::Open(path, readers);
}

}  // namespace wm::server
