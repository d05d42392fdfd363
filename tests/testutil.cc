/*
 * Gives the tests temporary directories, file helpers, child processes, a polling wait and a
 * capture of the log. Run and Daemon both start children through Spawn and translate their end
 * through StatusOf. Run drains the pipes on the calling thread and reaps once they close, while
 * Daemon leaves them to a reader thread that shares the text under a mutex. In both, the parent
 * must close its copies of the child's pipe ends after the spawn, or end of file would never
 * arrive.
 */
#include "testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/log.h"

extern char** environ;

namespace wm::test {

TempDir::TempDir() {
  const char* t = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X characters in
  // place, so it needs the string's own buffer.
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/wmtest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Needs the directory to exist, so it comes after mkdtemp.
  path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() { RemoveAll(path_); }

// Errors go into ec instead of being thrown, which lets the TempDir destructor call this; a path
// that does not exist is no error for the caller.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  // Tests may leave read-only directories behind; open them up before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so links are left out, or a directory outside the tree could change its
    // mode. The iterator enters a directory only on the next increment, by which time it has been
    // opened up.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path, ec);
}

void WriteFile(const std::string& path, std::string_view content, int mode) {
  // mode matters only when the file is created, and the umask trims it; an existing file is
  // emptied and keeps its mode.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + strerror(errno));
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from off.
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n <= 0) throw std::runtime_error("write " + path);
    off += static_cast<size_t>(n);
  }
  close(fd);
}

std::string ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + strerror(errno));
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void MkdirAll(const std::string& path) { std::filesystem::create_directories(path); }

std::string Binary() { return WM_BINARY; }

namespace {

// Starts program with args and our environment plus `env` (an empty value removes a variable),
// applying fa to the child's descriptors.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const posix_spawn_file_actions_t* fa) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Inherited variables that env names are dropped here, so none appears twice: PATH set to "/x"
    // replaces ours, and PATH set to "" is just left out.
    if (env.contains(kv.substr(0, kv.find('=')))) continue;
    envs.push_back(kv);
  }
  for (auto& [k, v] : env) {
    if (!v.empty()) envs.push_back(k + "=" + v);
  }
  std::vector<std::string> argvs{program};
  argvs.insert(argvs.end(), args.begin(), args.end());
  // The pointers refer to the strings' own buffers, so envs and argvs must not change or go away
  // before the spawn. The null entry ends the list.
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> envp = pointers(envs), argv = pointers(argvs);
  pid_t pid;
  // posix_spawn returns the error number itself and does not search PATH, so program has to be a
  // path.
  int rc = posix_spawn(&pid, program.c_str(), fa, nullptr, argv.data(), envp.data());
  if (rc != 0) throw std::runtime_error("spawn " + program + ": " + strerror(rc));
  return pid;
}

// An exit with 3 gives 3; death by SIGKILL (9) gives 137.
int StatusOf(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

// Feeds stdin and drains both outputs in one poll loop, because handling them one after the other
// could leave the child and this process each waiting on a full pipe.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& input) {
  int in[2], out[2], err[2];
  // The pipe ends are close-on-exec, but the copies dup2 makes are not, so the child keeps only 0,
  // 1 and 2 of them.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  std::string spawn_error;
  // The exception is held back so that the file actions and descriptors are released before it is
  // thrown again.
  try {
    pid = Spawn(program, args, env, &fa);
  } catch (const std::runtime_error& e) {
    spawn_error = e.what();
  }
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error(spawn_error);
  }
  RunResult res;
  size_t written = 0;
  int infd = in[1];
  if (input.empty()) {
    close(infd);
    infd = -1;
  } else {
    // A blocking write of a large input could stall here while the child waits for its output to
    // be read.
    fcntl(infd, F_SETFL, O_NONBLOCK);
  }
  int open_fds = 2;
  while (open_fds > 0 || infd >= 0) {
    // poll skips negative descriptors, so a stream that has ended is set to -1 and keeps its slot.
    struct pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {infd, POLLOUT, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up without data, where read returns 0 and the
      // stream is closed.
      if (p[i].fd >= 0 && p[i].revents) {
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(p[i].fd);
          (i == 0 ? out[0] : err[0]) = -1;
          --open_fds;
        } else {
          (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (infd >= 0 && p[2].revents) {
      ssize_t n = write(infd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Closing the pipe is what tells the child that its input has ended; after a write error the
      // rest is dropped.
      if (n < 0 || written == input.size()) {
        close(infd);
        infd = -1;
      }
    }
  }
  int st = 0;
  // Reached after both outputs have closed, so a background process that still holds one of them
  // keeps Run waiting too.
  waitpid(pid, &st, 0);
  res.status = StatusOf(st);
  return res;
}

// The reader thread owns out_fd and err_fd and closes them itself. The descriptors and pid are set
// before it starts; status is used only on the caller's side, without the lock.
struct Daemon::Impl {
  pid_t pid = -1;
  int pidfd = -1;
  int out_fd = -1, err_fd = -1;
  std::thread reader;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out, err;  // guarded by mu
  bool eof = false;      // guarded by mu
  std::optional<int> status;

  void Read() {
    int fds[2] = {out_fd, err_fd};
    int open_fds = 2;
    while (open_fds > 0) {
      struct pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      char buf[65536];
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || !p[i].revents) continue;
        ssize_t n = read(fds[i], buf, sizeof buf);
        if (n <= 0) {
          close(fds[i]);
          fds[i] = -1;
          --open_fds;
          continue;
        }
        std::lock_guard l(mu);
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
        cv.notify_all();
      }
    }
    // Set after the last append, so a waiter that sees eof knows that no more text will come.
    std::lock_guard l(mu);
    eof = true;
    cv.notify_all();
  }

  // Reaps the child when it ends within timeout.
  bool Reap(std::chrono::milliseconds timeout) {
    // The child can be reaped only once, so its status is kept for later calls.
    if (status) return true;
    // A pidfd becomes readable when the process ends, which gives the wait a time limit that
    // waitpid lacks.
    struct pollfd p = {pidfd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return false;
    status = StatusOf(st);
    return true;
  }

  // Signals the child unless it was already reaped, since its pid may by then belong to another
  // process. A child that outlasts the timeout is killed and reaped. The reader is joined last, so
  // out and err are complete on return, and joinable lets later calls skip that step.
  int Finish(int sig, std::chrono::milliseconds timeout) {
    if (!status && sig != 0) kill(pid, sig);
    if (!Reap(timeout)) {
      kill(pid, SIGKILL);
      Reap(std::chrono::hours(1));
    }
    if (reader.joinable()) reader.join();
    return *status;
  }
};

Daemon::Daemon(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env)
    : impl_(std::make_unique<Impl>()) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::string spawn_error;
  try {
    impl_->pid = Spawn(program, args, env, &fa);
  } catch (const std::runtime_error& e) {
    spawn_error = e.what();
  }
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (impl_->pid < 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error(spawn_error);
  }
  // The child has not been reaped yet, so its pid cannot have been reused, even if it has already
  // ended.
  impl_->pidfd = static_cast<int>(syscall(SYS_pidfd_open, impl_->pid, 0));
  if (impl_->pidfd < 0) {
    std::string e = std::string("pidfd_open: ") + strerror(errno);
    // The destructor does not run when the constructor throws, so the child must be killed and
    // reaped here.
    kill(impl_->pid, SIGKILL);
    waitpid(impl_->pid, nullptr, 0);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error(e);
  }
  impl_->out_fd = out[0];
  impl_->err_fd = err[0];
  // The thread uses a plain pointer to Impl; this holds because the destructor joins it through
  // Finish before impl_ is freed.
  impl_->reader = std::thread([impl = impl_.get()] { impl->Read(); });
}

Daemon::~Daemon() {
  impl_->Finish(SIGKILL, std::chrono::seconds(10));
  // Must follow Finish, which polls this descriptor.
  close(impl_->pidfd);
}

pid_t Daemon::pid() const { return impl_->pid; }

std::string Daemon::err() const {
  // The reader may be appending at this moment, so the caller gets a copy made under the lock.
  std::lock_guard l(impl_->mu);
  return impl_->err;
}

std::string Daemon::out() const {
  std::lock_guard l(impl_->mu);
  return impl_->out;
}

bool Daemon::WaitForErr(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock l(impl_->mu);
  auto found = [&] { return impl_->err.find(needle) != std::string::npos; };
  // Text collected before the call counts as well. The wait also ends at eof, so found is asked
  // once more to tell a match from an ended program.
  impl_->cv.wait_for(l, timeout, [&] { return found() || impl_->eof; });
  return found();
}

int Daemon::Stop(std::chrono::milliseconds timeout) { return impl_->Finish(SIGTERM, timeout); }

// With 0 Finish sends no signal at first; the kill after the timeout still applies.
int Daemon::Wait(std::chrono::milliseconds timeout) { return impl_->Finish(0, timeout); }

}  // namespace wm::test

namespace wm::test {
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // Asks one last time, in case the condition came true during the final sleep.
    if (std::chrono::steady_clock::now() > until) return pred();
    usleep(5000);
  }
  return true;
}
}  // namespace wm::test

namespace wm::test {

LogCapture::LogCapture() {
  log::SetStderr(false);
  // The sink keeps a pointer to this object, so the destructor has to remove it. It copies each
  // line under the lock that Lines and Count also take.
  id_ = log::AddSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  log::RemoveSink(id_);
  log::SetStderr(true);
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t LogCapture::Count(std::string_view needle) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Counts lines, not matches: a line with needle in it twice adds 1.
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace wm::test
