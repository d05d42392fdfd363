#pragma once
// The real "wyvernmoat-server" as a child process: its configuration, database (SQLite in its
// directory, or a PostgreSQL database given by URI) and published files below one directory, the
// test build's release key imported, and its admin command line.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "testutil.h"

namespace wm::test {

inline std::string ServerBinary() { return WM_SERVER_BINARY; }

// A port nobody listens on right now.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ServerProcess {
 public:
  // database: a libpq URI, or empty for SQLite. extra: more members of the configuration file.
  explicit ServerProcess(std::string dir, std::string database = "", bool with_key = true,
                         Json extra = Json::object())
      : dir_(std::move(dir)), port_(FreePort()) {
    MkdirAll(dir_);
    Json cfg = Json::object();
    cfg["listen"] = "127.0.0.1:" + std::to_string(port_);
    cfg["database"] = database.empty() ? "sqlite:" + dir_ + "/server.db" : database;
    cfg["dataDir"] = dir_ + "/files";
    cfg["signingKey"] = dir_ + "/release-key.pem";
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    WriteFile(config(), DumpJSON(cfg, 2), 0600);
    if (with_key) {
      auto r = Run(ServerBinary(), {"--config", config(), "keys", "import", WM_TEST_RELEASE_KEY});
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
  ~ServerProcess() {
    if (proc_ && ::testing::Test::HasFailure())
      std::fprintf(stderr, "--- server log ---\n%s\n", proc_->err().c_str());
  }

  std::string config() const { return dir_ + "/server.json"; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Start() {
    proc_.emplace(ServerBinary(), std::vector<std::string>{"--config", config(), "serve"});
    ASSERT_TRUE(proc_->WaitForErr("\"msg\":\"listening\"", std::chrono::seconds(30))) << proc_->err();
  }
  int Stop() { return proc_ ? proc_->Stop() : -1; }
  void Kill() {
    if (proc_) ::kill(proc_->pid(), SIGKILL);
    if (proc_) proc_->Wait();
  }
  std::string log() const { return proc_ ? proc_->err() : ""; }

  RunResult Admin(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--config", config(), "admin"});
    return Run(ServerBinary(), args);
  }
  // An admin command that must succeed, its standard output as JSON.
  Json AdminJson(std::vector<std::string> args) const {
    args.push_back("--json");
    auto r = Admin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = ParseJSON(r.out);
    EXPECT_TRUE(j.has_value()) << r.out;
    return j ? *j : Json();
  }
  // A new enrolment file for profile.
  std::string Enrolment(const std::string& profile, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"codes", "create", "--profile", profile};
    args.insert(args.end(), extra.begin(), extra.end());
    return DumpJSON(AdminJson(args));
  }

 private:
  std::string dir_;
  int port_;
  std::optional<Daemon> proc_;
};

}  // namespace wm::test
