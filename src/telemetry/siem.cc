/*
 * Renders an audit entry as a JSON line, a CEF line or a syslog line carrying CEF, and delivers
 * the result to local files and optionally to a server. BuildSink reads the settings, and
 * Sink::New opens one writer per wanted format and may start a SyslogConn. Sink::Handle then
 * renders each entry under one mutex, writes the files itself and merely queues the network line.
 * The SyslogConn thread takes lines from that queue, connects on demand and removes a line after
 * it has been dealt with, so network delays stay off the thread that calls Handle.
 */
#include "telemetry/siem.h"
#include "core/i18n.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <thread>

#include "core/fs.h"
#include "core/timefmt.h"
#include "core/json.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/sha256.h"

namespace wm::siem {
namespace {

std::string Now() { return FormatRFC3339UTC(std::chrono::system_clock::now()); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
  // negative, hence the cast first.
  for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  // Empty or all-blank input ends here, so the search for the last non-blank below is sure to find
  // one.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// CEF escaping: the backslash, the field's own separator (`|` in the header, `=` in an
// extension value) and line breaks. Header values get the line breaks escaped too: a header is
// outside input as well (the action of a synchronised decision), and a raw line feed would start a
// forged record downstream.
std::string Escape(std::string_view s, char separator) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == separator)
      out += '\\', out += c;
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}
std::string EscapeHeader(std::string_view s) { return Escape(s, '|'); }
std::string EscapeExt(std::string_view s) { return Escape(s, '='); }

// Shortest plain decimal form, never an exponent ("0.00001", "12").
std::string PlainDecimal(double d) {
  // The longest fixed form of a double has fewer than 350 characters, so 512 bytes hold very large
  // and very small values alike.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

// The first source that decides wins: threat level, then action, then danger score. Level "low"
// with action "quarantine" gives 2, while the same action without a level gives 10. An unknown
// level falls through to the action, and an unlisted action to the score.
int CEFSeverity(const vault::AuditEntry& e) {
  if (e.ThreatLevel == "high") return 9;
  if (e.ThreatLevel == "medium") return 6;
  if (e.ThreatLevel == "low") return 2;
  static const std::pair<const char*, int> kActions[] = {{"allow", 2},       {"revert", 9},
                                                         {"quarantine", 10}, {"fail_closed", 9},
                                                         {"meta_attack", 9}, {"quarantine_reversible", 6}};
  for (auto& [a, s] : kActions)
    if (e.Action == a) return s;
  // Both bounds are inclusive: 0.7 gives 9 and 0.3 gives 6. An absent score falls to the default
  // 2, like a low one.
  if (e.Danger && *e.Danger >= 0.7) return 9;
  if (e.Danger && *e.Danger >= 0.3) return 6;
  return 2;
}

// Syslog counts the other way round from CEF: a smaller number is more severe (4 warning, 5
// notice, 6 informational). The order of precedence is the same, but the danger score plays no
// part here.
int SyslogSeverity(const vault::AuditEntry& e) {
  if (e.ThreatLevel == "high") return 4;
  if (e.ThreatLevel == "medium") return 5;
  if (e.ThreatLevel == "low") return 6;
  if (e.Action == "revert" || e.Action == "quarantine" || e.Action == "fail_closed" ||
      e.Action == "meta_attack")
    return 4;
  if (e.Action == "quarantine_reversible") return 5;
  return 6;
}

// An RFC 5424 header field is printable ASCII without blanks; anything else would shift the fields
// a collector parses.
std::string HeaderToken(std::string_view s) {
  // "-" is the RFC 5424 nil value; an empty field would leave two blanks in a row and shift the
  // ones after it.
  if (s.empty()) return "-";
  std::string out(s);
  // Replaces byte by byte, so "my host" becomes "my_host" and a two-byte UTF-8 letter becomes two
  // underscores. Bytes above 127 are caught whether char is signed (below 33) or unsigned (above
  // 126).
  for (auto& c : out)
    if (c < 33 || c > 126) c = '_';
  return out;
}

}  // namespace

std::string RenderJSON(const vault::AuditEntry& e) {
  Json j;
  j["ts"] = e.Ts.empty() ? Now() : e.Ts;
  j["action"] = e.Action;
  j["path"] = e.Path;
  j["reason"] = e.Reason;
  // Tests whether a score is present, not its value, so a danger of 0 is still written; the same
  // goes for a grounded value of false below.
  if (e.Danger) j["danger"] = *e.Danger;
  if (!e.AppId.empty()) j["app_id"] = e.AppId;
  if (!e.Agent.empty()) j["agent"] = e.Agent;
  if (!e.Category.empty()) j["category"] = e.Category;
  if (!e.ThreatLevel.empty()) j["threat_level"] = e.ThreatLevel;
  if (e.Grounded) j["grounded"] = *e.Grounded;
  // The evidence text itself stays out of the export. Its hash and its length in bytes still let a
  // reader match the entry to a stored copy.
  if (!e.Evidence.empty()) {
    j["evidence_sha256"] = Sha256Hex(e.Evidence);
    j["evidence_length"] = e.Evidence.size();
  }
  return DumpJSON(j) + "\n";
}

// The action fills two header fields, event class and event name. The result has no line feed
// because RenderSyslog embeds it in a longer line; Handle adds the feed for the CEF file.
std::string RenderCEF(const std::string& version, const vault::AuditEntry& e) {
  std::string out = fmt::format("CEF:0|Wyvernmoat|Wyvernmoat|{}|{}|{}|{}|", EscapeHeader(version),
                                EscapeHeader(e.Action), EscapeHeader(e.Action), CEFSeverity(e));
  std::vector<std::string> ext;
  // Values from the entry must go through this helper, which escapes them: path a=b becomes
  // fname=a\=b. The label pairs pushed directly below are fixed text and need no escaping.
  auto add = [&](const char* k, std::string_view v) { ext.push_back(std::string(k) + "=" + EscapeExt(v)); };
  add("rt", e.Ts.empty() ? Now() : e.Ts);
  if (!e.Action.empty()) add("act", e.Action);
  if (!e.Path.empty()) add("fname", e.Path);
  if (!e.Reason.empty()) add("msg", e.Reason);
  if (!e.AppId.empty()) add("app", e.AppId);
  if (!e.Agent.empty()) add("suser", e.Agent);
  // The comma operator keeps both calls under the one condition, so a custom field and its label
  // appear together or not at all.
  if (!e.Category.empty()) add("cs1", e.Category), ext.push_back("cs1Label=Category");
  if (!e.ThreatLevel.empty()) add("cs2", e.ThreatLevel), ext.push_back("cs2Label=ThreatLevel");
  if (e.Danger) add("cn1", PlainDecimal(*e.Danger)), ext.push_back("cn1Label=Danger");
  for (size_t i = 0; i < ext.size(); ++i) out += (i ? " " : "") + ext[i];
  return out;
}

std::string RenderSyslog(const std::string& hostname, const std::string& version,
                         const vault::AuditEntry& e) {
  // The priority is facility times 8 plus severity. 128 is facility 16 (local0), so a severity of
  // 4 gives <132>. The two "-" fields are the nil process id and nil structured data, with "audit"
  // as the message id between them.
  return fmt::format("<{}>1 {} {} wyvernmoat - audit - {}", 128 + SyslogSeverity(e),
                     HeaderToken(e.Ts.empty() ? Now() : e.Ts), HeaderToken(hostname), RenderCEF(version, e));
}

// The syslog connection, driven by its own task so that a slow or vanished server never blocks the
// task that appends audit entries. Over TCP a lost connection is made again with a bounded
// back-off; lines wait in a bounded queue meanwhile (the oldest are dropped first).
class SyslogConn {
 public:
  static constexpr size_t kQueueCap = 4096;
  static constexpr auto kMinBackoff = std::chrono::milliseconds(100);
  static constexpr auto kMaxBackoff = std::chrono::seconds(30);
  // Limits one connection attempt per address, and also each wait for room in the send buffer.
  static constexpr int kConnectTimeoutMs = 3000;

  SyslogConn(std::string network, std::string target)
      : network_(std::move(network)), target_(std::move(target)) {
    // Must be set before the thread starts on the next line, because Run, Connect and Write read
    // it without a lock. Names that do not begin with "tcp" count as datagram here; Connect
    // refuses the unknown ones.
    stream_ = network_.rfind("tcp", 0) == 0;
    task_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~SyslogConn() {
    // The stop request also ends the waits in Run, which were given the stop token. The socket
    // belongs to the thread, so it is closed after the join. Lines still queued at this point are
    // discarded, and a connect or send under way is waited for.
    task_.request_stop();
    cv_.notify_all();
    task_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  void Send(std::string line) {
    {
      MutexLock lock(mu_);
      // With 4096 lines waiting, the oldest makes room for the new one. That may be the very line
      // Run is writing, which is why Run compares before it removes.
      if (queue_.size() >= kQueueCap) queue_.pop_front();
      queue_.push_back(std::move(line));
    }
    cv_.notify_one();
  }

 private:
  bool Connect() {
    int family = AF_UNSPEC;
    if (network_ == "udp4" || network_ == "tcp4") family = AF_INET;
    if (network_ == "udp6" || network_ == "tcp6") family = AF_INET6;
    // Plain "udp" and "tcp" leave the family open to IPv4 and IPv6. Another name that set no
    // family, such as "udp5", is refused here or on the next line.
    if (!stream_ && network_ != "udp" && family == AF_UNSPEC) return false;
    if (stream_ && network_ != "tcp" && family == AF_UNSPEC) return false;
    // Splits at the last colon, so "[::1]:514" gives host "[::1]" and port "514". The brackets
    // then come off because getaddrinfo expects the bare address.
    size_t colon = target_.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = target_.substr(0, colon), port = target_.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = stream_ ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* res = nullptr;
    // An empty host, as in ":514", is passed as null, which getaddrinfo resolves to the loopback
    // address.
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      // Non-blocking, so that poll can bound the connection attempt and sends do not hang;
      // close-on-exec keeps the socket out of programs the process starts.
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) continue;
      int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        // Becoming writable says just that the attempt has ended; SO_ERROR tells whether it
        // succeeded. The time limit applies per address, so a name with three silent addresses can
        // take 9 seconds.
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, kConnectTimeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
            err == 0)
          rc = 0;
      }
      if (rc == 0) {
        fd_ = fd;
        break;
      }
      ::close(fd);
    }
    freeaddrinfo(res);
    return fd_ >= 0;
  }

  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    // -1 is how Run recognises that it has to connect again.
    fd_ = -1;
  }

  // A server that closed its end has sent a FIN: notice it before writing into the void.
  bool PeerClosed() {
    if (!stream_) return false;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    // A zero timeout makes this a mere look: no event means the link is taken as open.
    if (::poll(&p, 1, 0) != 1) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    // Input from the server is read and discarded. A result of 0 is the end of the stream, while
    // "would block" means the link is still up.
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // False means the link must be dropped and the line kept for another try. A stream may take part
  // of a line, so the loop goes on from the offset; after a failure the line is sent again from
  // its start.
  bool Write(const std::string& line) {
    size_t off = 0;
    while (off < line.size()) {
      // Without MSG_NOSIGNAL, writing to a closed stream raises SIGPIPE, which by default ends the
      // process.
      ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, kConnectTimeoutMs) == 1) continue;
        return false;
      }
      if (n < 0) return !stream_;  // a datagram lost to a closed port is lost, not a broken link
      if (!stream_) return true;   // datagrams are never split
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void Run(std::stop_token st) {
    // Zero means no wait is due, so the first connection is made when the first line arrives and
    // not at start-up.
    auto backoff = std::chrono::milliseconds(0);
    while (true) {
      std::string line;
      {
        UniqueLock lock(mu_);
        // The predicate is constantly false so that new lines cannot cut the back-off short; a
        // stop request still ends it at once.
        if (fd_ < 0 && backoff.count() > 0)
          cv_.wait_for(lock, st, backoff, [] { return false; });
        else
          cv_.wait(lock, st, [this]() WM_REQUIRES(mu_) { return !queue_.empty(); });
        if (st.stop_requested()) return;
        if (queue_.empty()) continue;
        // A copy: the original stays at the front of the queue until it is written, so a broken
        // connection does not lose it.
        if (fd_ >= 0 || !stream_) line = queue_.front();
      }
      if (fd_ >= 0 && PeerClosed()) Drop();
      if (fd_ < 0) {
        if (!Connect()) {
          // Zero doubled is raised to 100 ms, then come 200, 400 and so on up to 25.6 s, and after
          // that 30 s each time.
          backoff = std::clamp(backoff * 2, std::chrono::milliseconds(kMinBackoff),
                               std::chrono::milliseconds(kMaxBackoff));
          if (!stream_) {  // without a link a datagram goes nowhere: drop it rather than hoard
            MutexLock lock(mu_);
            if (!queue_.empty()) queue_.pop_front();
          }
          continue;
        }
        backoff = std::chrono::milliseconds(0);
        // Connecting ran without the lock, so Send may have dropped the oldest line meanwhile; the
        // front is read afresh.
        MutexLock lock(mu_);
        if (queue_.empty()) continue;
        line = queue_.front();
      }
      if (!Write(line)) {
        Drop();
        backoff = kMinBackoff;
        continue;  // the line stays queued for the next connection
      }
      MutexLock lock(mu_);
      // If Send dropped this line during the write, the front is now a different one that has not
      // been sent and must stay.
      if (!queue_.empty() && queue_.front() == line) queue_.pop_front();
    }
  }

  const std::string network_, target_;
  bool stream_ = false;
  int fd_ = -1;  // owned by the task
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_ WM_GUARDED_BY(mu_);
  std::jthread task_;
};

Result<std::unique_ptr<Sink>> Sink::New(Config cfg) {
  if (cfg.MaxSize < 1) cfg.MaxSize = 10485760;
  if (cfg.SyslogNetwork.empty()) cfg.SyslogNetwork = "udp";
  if (cfg.Hostname.empty()) {
    // Zero-filled, with one byte held back from gethostname, so the name is terminated even when
    // it is cut off.
    char host[256] = {};
    cfg.Hostname = ::gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "-";
  }
  // " CEF " in the settings matches "cef". A name listed twice still opens one writer, and an
  // unknown name matches nothing.
  auto wants = [&](std::string_view f) {
    return std::any_of(cfg.Formats.begin(), cfg.Formats.end(), [&](auto& x) { return Lower(Trim(x)) == f; });
  };
  if (auto st = fs::MkdirAll(cfg.Dir, 0755); !st) return Fail(st.error());
  std::unique_ptr<Sink> s(new Sink(cfg));
  // Ties each format to its file name and to the member that will own its writer. The first file
  // that fails to open abandons the whole sink, and the writers opened before it are released with
  // it.
  struct Want {
    const char* format;
    const char* file;
    std::unique_ptr<logfile::Writer>* w;
  } wanted[] = {{"json", "audit.json", &s->json_},
                {"cef", "audit.cef", &s->cef_},
                {"syslog", "audit.syslog", &s->syslog_}};
  for (auto& w : wanted) {
    if (!wants(w.format)) continue;
    auto opened = logfile::Writer::OpenPerm(fs::Join(cfg.Dir, w.file), cfg.MaxSize, 0600);
    if (!opened) return Fail(opened.error());
    *w.w = std::move(*opened);
  }
  // The server gets the same line as the syslog file, so a target without the "syslog" format
  // starts no connection.
  if (s->syslog_ && !cfg.SyslogTarget.empty())
    s->conn_ = std::make_unique<SyslogConn>(cfg.SyslogNetwork, cfg.SyslogTarget);
  return s;
}

Sink::Sink(Config cfg) : cfg_(std::move(cfg)) {}
// Defined here because the header merely declares SyslogConn, and unique_ptr needs the complete
// type to delete it.
Sink::~Sink() = default;

// Takes a copy so that the missing application id can be filled in without touching the caller's
// entry.
void Sink::Handle(vault::AuditEntry e) {
  if (e.AppId.empty()) e.AppId = cfg_.AppId;
  MutexLock lock(mu_);
  if (json_) (void)json_->Write(RenderJSON(e));
  if (cef_) (void)cef_->Write(RenderCEF(cfg_.Version, e) + "\n");
  if (syslog_ || conn_) {
    // Rendered once, so file and server receive identical text. The line feed also separates
    // records on a TCP stream.
    std::string line = RenderSyslog(cfg_.Hostname, cfg_.Version, e) + "\n";
    if (syslog_) (void)syslog_->Write(line);
    if (conn_) conn_->Send(std::move(line));
  }
}

std::unique_ptr<Sink> BuildSink(const std::string& config_dir, const std::string& app_id,
                                const std::string& version) {
  auto data = fs::ReadFile(fs::Join(config_dir, "siem.json"), 1u << 20);
  // No readable file means no export, without a log line.
  if (!data) return nullptr;
  auto j = ParseJSON(*data);
  // Valid JSON of another kind, such as a list, is turned into an error so that it takes the same
  // logged exit as a parse failure.
  if (j && !j->is_object()) j = Fail(Tr("json: siem.json is not an object"), Errc::kInvalid);
  if (!j) {
    log::Print(Trf("siem: siem.json cannot be read (export off): {}", j.error().message()));
    return nullptr;
  }
  Config cfg;
  cfg.Dir = GetString(*j, "dir");
  if (auto it = j->find("formats"); it != j->end() && it->is_array())
    for (auto& f : *it)
      if (f.is_string()) cfg.Formats.push_back(f.get<std::string>());
  // Switched off or incomplete settings end silently; a format list holding no strings counts as
  // empty.
  if (!GetBool(*j, "enabled") || cfg.Dir.empty() || cfg.Formats.empty()) return nullptr;
  cfg.SyslogTarget = GetString(*j, "syslog_target");
  cfg.SyslogNetwork = GetString(*j, "syslog_network");
  cfg.AppId = app_id;
  cfg.Version = version;
  std::string formats;
  for (size_t i = 0; i < cfg.Formats.size(); ++i) formats += (i ? "," : "") + cfg.Formats[i];
  auto s = Sink::New(cfg);
  if (!s) {
    log::Print(Trf("siem: starting the sink failed (export off, protection goes on): {}", s.error().message()));
    return nullptr;
  }
  log::Print(Trf("siem: export active -> {} (formats: {})", cfg.Dir, formats));
  return std::move(*s);
}

}  // namespace wm::siem
