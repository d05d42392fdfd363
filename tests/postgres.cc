/*
 * Runs a throwaway PostgreSQL server for tests, reachable only through a Unix socket in a
 * temporary directory. Start runs initdb to completion, launches the server and polls until it
 * answers; CreateDatabase then gives each caller a fresh database, and the destructor stops the
 * process and deletes the directory. As root, the child processes switch to the user nobody,
 * because PostgreSQL refuses to run as root.
 */
#include "postgres.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace wm::test {
namespace {

std::string BinDir() {
  std::error_code ec;
  std::string best;
  // With ec passed, a missing directory gives an empty loop instead of an exception.
  for (auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string bin = e.path() / "bin";
    // Candidates are compared as path text, so 16 wins over 15.
    if (std::filesystem::exists(bin + "/initdb") && std::filesystem::exists(bin + "/postgres") && bin > best)
      best = bin;
  }
  return best;
}

// Runs argv as the unprivileged user (when we are root), output to log; returns the pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, uid_t uid, gid_t gid) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  // A session of its own keeps a terminal's Ctrl-C from reaching the server directly.
  setsid();
  // The order matters: after setuid the process may no longer change its groups.
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* envp[] = {const_cast<char*>("LC_ALL=C"), const_cast<char*>("TZ=UTC"), nullptr};
  execve(args[0], args.data(), envp);
  _exit(127);
}

std::string Admin(const std::string& dir) { return "host=" + dir + " user=postgres dbname=postgres"; }

}  // namespace

std::unique_ptr<PostgresServer> PostgresServer::Start() {
  const std::string bin = BinDir();
  // No installation gives null without a test failure, unlike the errors below, which also report
  // one.
  if (bin.empty()) return nullptr;
  std::unique_ptr<PostgresServer> s(new PostgresServer());
  char tmpl[] = "/tmp/wm-pg-XXXXXX";
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp";
    return nullptr;
  }
  s->dir_ = tmpl;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    const passwd* pw = getpwnam("nobody");
    if (!pw) {
      ADD_FAILURE() << "no user nobody to run PostgreSQL as";
      return nullptr;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    if (chown(s->dir_.c_str(), uid, gid) != 0) ADD_FAILURE() << "chown " << s->dir_;
  }
  // mkdtemp creates the directory with mode 0700; this lets other users reach the socket inside.
  chmod(s->dir_.c_str(), 0755);
  const std::string data = s->dir_ + "/data", log = s->dir_ + "/server.log";
  pid_t init = Spawn({bin + "/initdb", "-D", data, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                      "--no-sync", "--no-instructions"},
                     log, uid, gid);
  int st = 0;
  waitpid(init, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    ADD_FAILURE() << "initdb failed; see " << log;
    return nullptr;
  }
  // An empty listen_addresses turns TCP off, and -k puts the socket in dir_. The durability
  // settings trade crash recovery for speed, as the data is discarded anyway.
  s->pid_ = Spawn({bin + "/postgres", "-D", data, "-k", s->dir_, "-c", "listen_addresses=", "-c", "fsync=off",
                   "-c", "synchronous_commit=off", "-c", "full_page_writes=off", "-c", "max_connections=200"},
                  log, uid, gid);
  // 600 tries 50 ms apart allow about 30 seconds.
  for (int i = 0; i < 600; ++i) {
    if (PQping(Admin(s->dir_).c_str()) == PQPING_OK) return s;
    int wst = 0;
    if (waitpid(s->pid_, &wst, WNOHANG) == s->pid_) {
      // The child has been reaped, so its pid must not be signalled by the destructor.
      s->pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "postgres did not start; see " << log;
  return nullptr;
}

PostgresServer::~PostgresServer() {
  if (pid_ > 0) {
    kill(pid_, SIGINT);  // fast shutdown
    // Allows about 10 seconds for the shutdown before SIGKILL; the directory is removed only after
    // this wait.
    for (int i = 0; i < 200; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PostgresServer::CreateDatabase() {
  // The pid and a growing counter keep names distinct, for example wm123_1 and then wm123_2.
  const std::string name = "wm" + std::to_string(getpid()) + "_" + std::to_string(++next_db_);
  PGconn* c = PQconnectdb(Admin(dir_).c_str());
  PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  // The host part of the URL is empty because a directory given as host selects the Unix socket in
  // it.
  return "postgresql:///" + name + "?host=" + dir_ + "&user=postgres";
}

}  // namespace wm::test
