#pragma once
// A real PostgreSQL server for the tests: Debian's initdb and postgres in a temporary directory,
// run as an unprivileged user (root when the tests run as root is refused by PostgreSQL), reached
// through a Unix socket in that directory, and stopped at destruction. No system cluster is used.

#include <sys/types.h>

#include <memory>
#include <string>

namespace wm::test {

class PostgresServer {
 public:
  // Empty when the binaries are missing (the test skips); fails the test on a start that fails.
  static std::unique_ptr<PostgresServer> Start();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A fresh, empty database; its libpq URI.
  std::string CreateDatabase();
  const std::string& socket_dir() const { return dir_; }

 private:
  PostgresServer() = default;
  std::string dir_;
  pid_t pid_ = -1;
  int next_db_ = 0;
};

}  // namespace wm::test
