/*
 * Pins the exact bytes the audit exporters write and then drives a sink end to end. The render
 * tests feed hand-built entries to RenderJSON, RenderCEF and RenderSyslog and compare text, since
 * consumers parse these lines by position and delimiter. The sink tests go through Sink::New or
 * BuildSink, call Handle, and read back the files or the output of a real rsyslogd. That daemon
 * has to be started before a network target is useful, and its port stays the same across a
 * restart so that one sink can be watched reconnecting.
 */
#include "telemetry/siem.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/timefmt.h"
#include "core/sha256.h"
#include "testutil.h"

namespace wm::siem {
namespace {

using vault::AuditEntry;

AuditEntry Entry() {
  AuditEntry e;
  e.Ts = "2025-03-01T10:00:00Z";
  e.Action = "revert";
  e.Path = "/home/u/CLAUDE.md";
  e.Reason = "blocked";
  return e;
}

// The evidence text must not leave the host, so JSON carries just its SHA-256 and byte length:
// "quote <x>" is 5 + 1 + 3 = 9 bytes. CEF and syslog are searched for the plain text as well.
TEST(SiemRender, JSONCarriesEvidenceHashOnly) {
  AuditEntry e = Entry();
  e.Danger = 0.7;
  e.AppId = "app";
  e.Evidence = "quote <x>";
  e.Grounded = true;
  EXPECT_EQ(
      RenderJSON(e),
      fmt::format(
          R"({{"ts":"2025-03-01T10:00:00Z","action":"revert","path":"/home/u/CLAUDE.md","reason":"blocked",)"
          R"("danger":0.7,"app_id":"app","grounded":true,"evidence_sha256":"{}","evidence_length":9}})"
          "\n",
          Sha256Hex("quote <x>")));
  std::string cef = RenderCEF("v1", e);
  EXPECT_EQ(cef.find("quote"), std::string::npos);
  EXPECT_EQ(RenderSyslog("h", "v1", e).find("quote"), std::string::npos);
  e.Ts.clear();  // an entry without time gets the current one everywhere
  // The offsets skip fixed prefixes: {"ts":" is 7 characters, and so is "<132>1 " in the syslog
  // line below. A UTC time in whole seconds takes 20 characters. A change to either prefix or to
  // the time precision breaks these cuts before it breaks the parsing.
  EXPECT_TRUE(ParseRFC3339(RenderJSON(e).substr(7, 20)));
  EXPECT_TRUE(ParseRFC3339(RenderCEF("v1", e).substr(RenderCEF("v1", e).find("rt=") + 3, 20)));
  EXPECT_TRUE(ParseRFC3339(RenderSyslog("h", "v1", e).substr(7, 20)));
}

TEST(SiemRender, CEFAndSyslogResistInjection) {
  // CEF escapes differently in its two halves. In the header a pipe separates fields, so "re|vert"
  // becomes "re\|vert"; in the extension the equals sign separates key and value, so "b=c" becomes
  // "b\=c" while a pipe stays as it is. Backslashes are doubled in both, and line breaks become
  // the two characters \n or \r. An empty path or reason drops its key altogether, as the third
  // case shows.
  struct Case {
    std::string action, path, reason;
    std::string want_cef;
  } cases[] = {
      {"revert", "/a|b=c", "x=1 act=allow\nCEF:0|forged",
       R"(CEF:0|Wyvernmoat|Wyvernmoat|v1|revert|revert|9|rt=T act=revert fname=/a|b\=c msg=x\=1 act\=allow\nCEF:0|forged)"},
      {"re|vert\\", "/p\\q", "a\rb",
       R"(CEF:0|Wyvernmoat|Wyvernmoat|v1|re\|vert\\|re\|vert\\|2|rt=T act=re|vert\\ fname=/p\\q msg=a\rb)"},
      {"x\ny", "", "", R"(CEF:0|Wyvernmoat|Wyvernmoat|v1|x\ny|x\ny|2|rt=T act=x\ny)"},
  };
  for (auto& c : cases) {
    AuditEntry e;
    e.Ts = "T";
    e.Action = c.action;
    e.Path = c.path;
    e.Reason = c.reason;
    std::string cef = RenderCEF("v1", e);
    EXPECT_EQ(cef, c.want_cef);
    // Syslog wraps the same hostile values, and a raw CR or LF there could end the record early on
    // a stream that frames by line.
    std::string sys = RenderSyslog("host", "v1", e);
    EXPECT_EQ(sys.find_first_of("\r\n"), std::string::npos) << sys;
  }
  // Syslog header fields stay single tokens.
  AuditEntry e = Entry();
  // The space and the line feed each turn into an underscore, so the time still fills one header
  // position and the forged "<13>1" cannot begin a record of its own.
  e.Ts = "2025 x\n<13>1";
  EXPECT_EQ(RenderSyslog("my host", "v1", e).substr(0, 51),
            "<132>1 2025_x_<13>1 my_host wyvernmoat - audit - CE");
}

TEST(SiemRender, Severities) {
  // Shows which input decides. A threat level wins over the action: "low" gives revert a 2,
  // although revert alone scores 9. Without a level a known action decides, so allow stays at 2
  // even with danger 0.9. Danger counts for an unknown action alone, where 0.1, 0.5 and 0.7 give
  // 2, 6 and 9, and it leaves the syslog priority at 134. Priorities are facility 16 times 8 plus
  // the severity: 132 is warning, 133 notice, 134 informational.
  struct Case {
    std::string threat, action;
    std::optional<double> danger;
    int cef, pri;
  } cases[] = {
      {"low", "revert", {}, 2, 134},
      {"high", "allow", {}, 9, 132},
      {"medium", "allow", {}, 6, 133},
      {"", "quarantine", {}, 10, 132},
      {"", "quarantine_reversible", {}, 6, 133},
      {"", "fail_closed", {}, 9, 132},
      {"", "meta_attack", {}, 9, 132},
      {"", "allow", 0.9, 2, 134},
      {"", "odd", 0.5, 6, 134},
      {"", "odd", 0.7, 9, 134},
      {"", "odd", 0.1, 2, 134},
  };
  for (auto& c : cases) {
    AuditEntry e = Entry();
    e.ThreatLevel = c.threat;
    e.Action = c.action;
    e.Danger = c.danger;
    std::string cef = RenderCEF("v", e);
    // Cuts the line before the extension and takes what follows the last pipe, which is the
    // severity field. This works because none of the actions here contains a pipe.
    EXPECT_EQ(cef.substr(0, cef.find("|rt=")).substr(cef.substr(0, cef.find("|rt=")).rfind('|') + 1),
              std::to_string(c.cef))
        << c.threat << c.action;
    EXPECT_EQ(RenderSyslog("h", "v", e).substr(0, 7), fmt::format("<{}>1 ", c.pri)) << c.threat << c.action;
  }
  AuditEntry e = Entry();
  // A danger this small must be printed as a plain decimal; default floating-point formatting
  // would give 1e-05.
  e.Danger = 0.00001;
  e.Category = "exfil";
  e.ThreatLevel = "high";
  EXPECT_NE(RenderCEF("v", e).find(
                "cs1=exfil cs1Label=Category cs2=high cs2Label=ThreatLevel cn1=0.00001 cn1Label=Danger"),
            std::string::npos);
}

TEST(SiemSink, FormatsFilesAndAppId) {
  test::TempDir tmp;
  const std::string dir = tmp / "out";
  // Format names are matched after trimming and without regard to case, and the unknown "xml" is
  // ignored instead of failing the sink. The entry has no AppId of its own, so the sink's value
  // appears in the output.
  auto s = Sink::New({.Dir = dir, .Formats = {" CEF ", "Json", "xml"}, .AppId = "dev1", .Version = "v1"});
  ASSERT_TRUE(s);
  (*s)->Handle(Entry());
  EXPECT_NE(test::ReadFile(dir + "/audit.json").find(R"("app_id":"dev1")"), std::string::npos);
  EXPECT_NE(test::ReadFile(dir + "/audit.cef").find("app=dev1"), std::string::npos);
  EXPECT_FALSE(fs::Exists(dir + "/audit.syslog"));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/audit.cef").c_str(), &st), 0);
  // Audit files are readable by the owner alone, while the directory can be listed by others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Syslog wanted without a target: only the file.
  auto only = Sink::New({.Dir = dir, .Formats = {"syslog"}, .Version = "v1", .Hostname = "h"});
  ASSERT_TRUE(only);
  (*only)->Handle(Entry());
  EXPECT_EQ(test::ReadFile(dir + "/audit.syslog").substr(0, 38), "<132>1 2025-03-01T10:00:00Z h wyvernmo");

  // A regular file stands where a parent directory is needed, so the output directory cannot be
  // made and New reports it at once, not at the first Handle.
  test::WriteFile(tmp / "f", "x");
  EXPECT_FALSE(Sink::New({.Dir = tmp / "f/sub", .Formats = {"json"}}));
}

TEST(SiemSink, BuildFromConfiguration) {
  test::TempDir tmp;
  EXPECT_EQ(BuildSink(tmp.path(), "a", "v"), nullptr);  // absent
  // Malformed JSON, a disabled sink, an empty directory and an empty format list all give the same
  // null result as a missing file, so a caller has one case to check.
  for (const char* off :
       {"{", R"({"enabled":false,"dir":"x","formats":["json"]})",
        R"({"enabled":true,"dir":"","formats":["json"]})", R"({"enabled":true,"dir":"x","formats":[]})"}) {
    test::WriteFile(tmp / "siem.json", off);
    EXPECT_EQ(BuildSink(tmp.path(), "a", "v"), nullptr) << off;
  }
  test::WriteFile(tmp / "siem.json",
                  fmt::format(R"({{"enabled":true,"dir":"{}","formats":["json"]}})", tmp / "o"));
  auto s = BuildSink(tmp.path(), "a", "v");
  ASSERT_NE(s, nullptr);
  s->Handle(Entry());
  EXPECT_TRUE(fs::Exists(tmp / "o/audit.json"));
}

// A real rsyslog on loopback with its own configuration and work directory.
class Rsyslog {
 public:
  // Only writes the configuration; Start launches the daemon. UDP and TCP share one port number,
  // and the raw template stores each message as received plus one line feed, which lets the test
  // count records by line.
  explicit Rsyslog(const test::TempDir& tmp) : dir_(tmp / "rsyslog") {
    test::MkdirAll(dir_ + "/work");
    port_ = FreePort();
    test::WriteFile(dir_ + "/rsyslog.conf",
                    fmt::format("global(workDirectory=\"{0}/work\")\n"
                                "module(load=\"imudp\")\nmodule(load=\"imtcp\")\n"
                                "input(type=\"imudp\" address=\"127.0.0.1\" port=\"{1}\")\n"
                                "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"{1}\")\n"
                                "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
                                "*.* action(type=\"omfile\" file=\"{0}/out.log\" template=\"raw\")\n",
                                dir_, port_));
  }
  ~Rsyslog() { Stop(); }
  static bool Available() { return access("/usr/sbin/rsyslogd", X_OK) == 0; }
  // The -n flag keeps rsyslogd in the foreground, so pid_ is the daemon itself and Stop can signal
  // and reap it. The private pid file keeps it apart from an rsyslogd already running on the host.
  void Start() {
    pid_ = fork();
    if (pid_ == 0) {
      std::string conf = dir_ + "/rsyslog.conf", pid = dir_ + "/rsyslogd.pid";
      execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", pid.c_str(), nullptr);
      // Reached only when exec fails; _exit ends the child without running the exit handlers it
      // inherited from the test process.
      _exit(127);
    }
    // Ready once the TCP input accepts.
    test::WaitFor([&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      return ok;
    });
  }
  void Stop() {
    // Resetting pid_ makes a second Stop, such as the destructor's, do nothing. The guard matters
    // because kill with -1 would signal every process the user may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waiting for the exit means the old process has given up the port before a later Start binds
    // it again.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Received() { return fs::Exists(dir_ + "/out.log") ? test::ReadFile(dir_ + "/out.log") : ""; }
  int port() const { return port_; }

 private:
  // Binding to port zero lets the kernel choose, and getsockname reads the choice back. The socket
  // is closed so that rsyslogd can bind the number itself.
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(SiemSink, SendsToRsyslogOverUdpAndTcpAndReconnectsAfterARestart) {
  if (!Rsyslog::Available()) GTEST_SKIP() << "rsyslogd missing: run scripts/install-deps";
  test::TempDir tmp;
  // Declared after tmp, so it is destroyed first and the daemon stops before its work directory
  // goes away.
  Rsyslog rs(tmp);
  rs.Start();
  const std::string target = fmt::format("127.0.0.1:{}", rs.port());
  auto entry = [](std::string reason) {
    AuditEntry e = Entry();
    e.Reason = std::move(reason);
    return e;
  };
  auto arrived = [&](const std::string& marker) {
    return test::WaitFor([&] { return rs.Received().find(marker) != std::string::npos; });
  };
  {
    auto udp = Sink::New(
        {.Dir = tmp / "u", .Formats = {"syslog"}, .Version = "v1", .Hostname = "h", .SyslogTarget = target});
    ASSERT_TRUE(udp);
    (*udp)->Handle(entry("via-udp\ninjected"));
    // The marker holds a backslash and the letter n, not a line feed, so it matches only if the
    // break was escaped on the way.
    EXPECT_TRUE(arrived("msg=via-udp\\ninjected"));
  }
  auto tcp = Sink::New({.Dir = tmp / "t",
                        .Formats = {"syslog"},
                        .Version = "v1",
                        .Hostname = "h",
                        .SyslogTarget = target,
                        .SyslogNetwork = "tcp"});
  ASSERT_TRUE(tcp);
  (*tcp)->Handle(entry("via-tcp-1"));
  ASSERT_TRUE(arrived("msg=via-tcp-1"));
  // The sink keeps its TCP connection from before the stop. Whether "while-down" arrives is not
  // checked; what counts is that Handle copes with the dead peer and that the same sink delivers
  // "via-tcp-2" after the restart.
  rs.Stop();
  (*tcp)->Handle(entry("while-down"));
  rs.Start();
  (*tcp)->Handle(entry("via-tcp-2"));
  EXPECT_TRUE(arrived("msg=via-tcp-2"));
  std::string got = rs.Received();
  // One record per line: nothing the reason carried split a record.
  for (size_t pos = 0; (pos = got.find('\n', pos)) != std::string::npos && pos + 1 < got.size(); ++pos)
    EXPECT_EQ(got.substr(pos + 1, 6), "<132>1") << got;
}

}  // namespace
}  // namespace wm::siem
