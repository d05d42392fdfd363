#pragma once
// The storage engines behind one interface: a transaction runs statements with "?" placeholders
// and parameters that are always bound, never spliced into the text. SQLite (one file, WAL) and
// PostgreSQL (several server processes on one database) implement it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace wm::server {

using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// One result row; every column as text (NULL absent), numbers in their decimal form.
class SqlRow {
 public:
  explicit SqlRow(std::vector<std::optional<std::string>> cols) : cols_(std::move(cols)) {}
  bool IsNull(size_t i) const { return i >= cols_.size() || !cols_[i]; }
  std::string Text(size_t i) const { return IsNull(i) ? std::string() : *cols_[i]; }
  int64_t Int(size_t i) const;
  double Double(size_t i) const;
  std::optional<double> OptDouble(size_t i) const;
  size_t size() const { return cols_.size(); }

 private:
  std::vector<std::optional<std::string>> cols_;
};

enum class Engine { kSqlite, kPostgres };

class SqlTx {
 public:
  virtual ~SqlTx() = default;
  virtual Result<std::vector<SqlRow>> Query(std::string_view sql,
                                            const std::vector<SqlValue>& params = {}) = 0;
  // Rows changed by the statement.
  virtual Result<int64_t> Exec(std::string_view sql, const std::vector<SqlValue>& params = {}) = 0;
};

class Database {
 public:
  virtual ~Database() = default;
  virtual Engine engine() const = 0;
  // Runs fn in one transaction, committed when fn succeeds and rolled back otherwise. write says the
  // transaction may change data (SQLite serialises those in-process). A transaction that the engine
  // aborts for a conflict with another one is run again, a few times.
  virtual Status Transact(bool write, const std::function<Status(SqlTx&)>& fn) = 0;
  // Like Transact, holding the engine's lock for schema changes (one migrating process at a time).
  virtual Status Migrate(const std::function<Status(SqlTx&)>& fn) = 0;
};

// "sqlite:PATH" (or a plain path) and "postgresql://..." / "postgres://..." (a libpq URI).
// pool is the number of connections (readers for SQLite; one writer besides).
Result<std::unique_ptr<Database>> OpenDatabase(const std::string& url, int pool = 8);
Result<std::unique_ptr<Database>> OpenSqlite(const std::string& path, int readers);
Result<std::unique_ptr<Database>> OpenPostgres(const std::string& conninfo, int pool);

// The statement with "?" turned into "$1", "$2", ... outside quoted text (PostgreSQL's form).
std::string NumberPlaceholders(std::string_view sql);

}  // namespace wm::server
