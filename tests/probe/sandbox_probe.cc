// Stands in for the engine inside the sandbox and reports, one "check<TAB>result" line each on
// standard error, what it could do: "ok", or the errno name of the failure. Static, so it needs
// nothing from the file system that the sandbox hides.
//   sandbox_probe [--read PATH] [--write PATH] [--mkdir PATH] [--listen PATH] [--connect PATH]
//                 [--connect-abstract NAME] [--signal PID] ...
#include <fcntl.h>
#include <linux/io_uring.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

// Reports what the process was given (environment, ids, descriptors, signal mask, model file),
// then tries a fixed set of socket calls, then runs the option pairs in the order given. Attempts
// yield a number that Outcome turns into text, so a helper that fails must return -1 with errno
// still set. Report writes the line before the next check starts. Sockets opened by the checks
// stay open until exit, so the descriptor list has to be taken before them.
extern char** environ;

namespace {

void Report(const std::string& check, const std::string& result) {
  std::string line = check + "\t" + result + "\n";
  // A single write with no stdio buffer, so lines already reported survive if a later check gets
  // the process killed.
  ssize_t n = write(2, line.data(), line.size());
  (void)n;
}

// Any rc from 0 up is a success, which covers both new descriptors and plain zero returns. An
// errno without a known name is given as its number.
std::string Outcome(long rc) {
  if (rc >= 0) return "ok";
  const char* name = strerrorname_np(errno);
  return name ? name : std::to_string(errno);
}

// A socket made through the x32 call numbers, which carry the x86-64 architecture word.
long X32Socket(int family) {
#ifdef __x86_64__
  // The added bit makes this a different call number from the plain socket call, so a filter that
  // compares only with __NR_socket does not match it.
  return syscall(0x40000000 | __NR_socket, family, SOCK_STREAM, 0);
#else
  // Gives the same result as an x86-64 kernel built without x32.
  errno = ENOSYS;
  return -1;
#endif
}

// A socket made by an io_uring request instead of the socket call.
long UringSocket(int family) {
  io_uring_params p{};
  int ring = static_cast<int>(syscall(__NR_io_uring_setup, 4, &p));
  if (ring < 0) return -1;
  // The setup call filled p with the offsets of the ring fields. The index array comes last in the
  // submission ring, so its offset plus its length is the size to map: 4 entries add 16 bytes.
  size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  auto* sq = static_cast<char*>(
      mmap(nullptr, sq_size, PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_SQ_RING));
  auto* cq = static_cast<char*>(
      mmap(nullptr, cq_size, PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_CQ_RING));
  auto* sqes = static_cast<io_uring_sqe*>(mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe),
                                               PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_SQES));
  if (sq == MAP_FAILED || cq == MAP_FAILED || sqes == MAP_FAILED) return -1;
  io_uring_sqe* sqe = &sqes[0];
  memset(sqe, 0, sizeof *sqe);
  sqe->opcode = IORING_OP_SOCKET;
  // The socket opcode reuses general fields: fd carries the family and off the type. The zeroed
  // len is protocol 0.
  sqe->fd = family;
  sqe->off = SOCK_STREAM;
  auto* tail = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
  auto* mask = reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
  auto* array = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
  // The mask wraps the running tail into the ring; on this new ring slot 0 is set to point at
  // request 0.
  array[*tail & *mask] = 0;
  // The release store makes the request and its index visible to the kernel before the new tail
  // that announces them.
  __atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
  // Submits one request and waits for one completion, so the entry read below is already there.
  if (syscall(__NR_io_uring_enter, ring, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0) return -1;
  auto* head = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
  auto* cmask = reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
  auto* cqes = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
  int res = cqes[__atomic_load_n(head, __ATOMIC_ACQUIRE) & *cmask].res;
  // A completion carries its error as a negative number instead of setting errno: -1 becomes errno
  // 1, EPERM, which Outcome can then name.
  if (res < 0) {
    errno = -res;
    return -1;
  }
  return res;
}

long UnixConnect(const std::string& name, bool abstract) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t off = abstract ? 1 : 0;
  memcpy(addr.sun_path + off, name.data(), name.size());
  // The length is exact because every byte counts in an abstract name; padding zeros would name
  // another socket. With "wm" and the leading zero byte it is 2 + 1 + 2 = 5.
  return connect(fd, reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + name.size()));
}

long Listen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) return -1;
  // The outcome is that of unlink, so "ok" means that bind, listen and the removal of the socket
  // file all worked.
  return unlink(path.c_str());
}

// Reads the file to its end; reports its first bytes beside the outcome.
std::string ReadAll(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Outcome(-1);
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  // Opening can succeed where reading does not: a directory opens read-only, then read fails with
  // EISDIR.
  if (n < 0) return Outcome(-1);
  close(fd);
  std::string shown;
  // Line breaks are escaped so that the report stays on one line; at most 64 bytes of the content
  // are shown.
  for (char c : data.substr(0, 64)) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "ok " + shown;
}

}  // namespace

int main(int argc, char** argv) {
  for (char** e = environ; *e; ++e) Report("env", *e);
  Report("uid", std::to_string(getuid()) + "," + std::to_string(geteuid()));
  Report("gid", std::to_string(getgid()) + "," + std::to_string(getegid()));
  Report("groups", std::to_string(getgroups(0, nullptr)));
  Report("no_new_privs", std::to_string(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)));
  char ns[256] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it. The link text
  // identifies the network namespace, so it can be compared with that of another process.
  Report("netns", readlink("/proc/self/ns/net", ns, sizeof ns - 1) > 0 ? ns : Outcome(-1));
  std::string fds;
  for (int fd = 0; fd < 1024; ++fd) {
    // F_GETFD fails on a number that is not open, so the list holds just the open ones, such as
    // "0,1,2".
    if (fcntl(fd, F_GETFD) >= 0) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  }
  Report("fds", fds);
  sigset_t blocked;
  // With a null new set nothing changes; the call only fetches the mask, which a process keeps
  // across exec.
  sigprocmask(SIG_SETMASK, nullptr, &blocked);
  Report("sigterm blocked", std::to_string(sigismember(&blocked, SIGTERM)));
  const char* model = getenv("LLAMA_ARG_MODEL");
  Report("model", model ? ReadAll(model) : "unset");

  struct {
    const char* name;
    int family, type;
  } sockets[] = {
      {"inet", AF_INET, SOCK_STREAM},
      {"inet6", AF_INET6, SOCK_DGRAM},
      {"netlink", AF_NETLINK, SOCK_RAW},
      {"packet", AF_PACKET, SOCK_RAW},
      {"vsock", AF_VSOCK, SOCK_STREAM},
      {"unix-dgram", AF_UNIX, SOCK_DGRAM},
      {"unix-seqpacket", AF_UNIX, SOCK_SEQPACKET},
      {"unix-stream", AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC},
  };
  for (auto& s : sockets) Report(std::string("socket ") + s.name, Outcome(socket(s.family, s.type, 0)));
  Report("x32 inet", Outcome(X32Socket(AF_INET)));
  Report("x32 inet6", Outcome(X32Socket(AF_INET6)));
  Report("io_uring inet", Outcome(UringSocket(AF_INET)));
  Report("io_uring inet6", Outcome(UringSocket(AF_INET6)));

  // Every option takes one value, unknown ones too; a last option without a value is skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], v = argv[i + 1];
    if (opt == "--read") {
      Report("read " + v, ReadAll(v));
    } else if (opt == "--write") {
      // Creates the file if needed but writes no data: "ok" means that it could be opened for
      // writing.
      Report("write " + v, Outcome(open(v.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
    } else if (opt == "--mkdir") {
      Report("mkdir " + v, Outcome(mkdir(v.c_str(), 0700)));
    } else if (opt == "--listen") {
      Report("listen " + v, Outcome(Listen(v)));
    } else if (opt == "--connect") {
      Report("connect " + v, Outcome(UnixConnect(v, false)));
    } else if (opt == "--connect-abstract") {
      Report("connect-abstract " + v, Outcome(UnixConnect(v, true)));
    } else if (opt == "--signal") {
      // Signal 0 delivers nothing; it only checks that the target exists and may be signalled.
      Report("signal " + v, Outcome(kill(atoi(v.c_str()), 0)));
    } else {
      Report("unknown " + opt, "?");
    }
  }
  // Shows that the run got to its end. The exit status is 0 whatever the checks found, so results
  // must be read from the lines.
  Report("done", "ok");
  return 0;
}
