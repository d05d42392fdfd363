#pragma once
// Copies every audit entry into local SIEM files (JSON lines, CEF, RFC 5424 syslog carrying CEF)
// and optionally sends the syslog line to a syslog server over UDP or TCP. Never affects
// protection: configuration problems leave the export off, write and send errors are dropped.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "protect/vault.h"
#include "telemetry/logfile.h"

namespace wm::siem {

struct Config {
  std::string Dir;
  std::vector<std::string> Formats;  // "json", "cef", "syslog"; case and surrounding blanks ignored
  int64_t MaxSize = 0;               // below 1: 10 MiB
  std::string AppId;                 // written into entries that have none
  std::string Version;
  std::string Hostname;  // empty: the machine's host name, "-" when unknown
  std::string SyslogTarget;
  std::string SyslogNetwork;  // empty: "udp"
};

std::string RenderJSON(const vault::AuditEntry& e);  // with line feed
std::string RenderCEF(const std::string& version, const vault::AuditEntry& e);
std::string RenderSyslog(const std::string& hostname, const std::string& version, const vault::AuditEntry& e);

class SyslogConn;

class Sink {
 public:
  static Result<std::unique_ptr<Sink>> New(Config cfg);
  ~Sink();
  // Exports one entry; installed as the vault's audit hook.
  void Handle(vault::AuditEntry e);

 private:
  explicit Sink(Config cfg);
  const Config cfg_;
  Mutex mu_;  // keeps the lines of different entries from interleaving
  std::unique_ptr<logfile::Writer> json_, cef_, syslog_;
  std::unique_ptr<SyslogConn> conn_;
};

// From "siem.json" in the configuration directory; nothing (and at most one log line) when the
// export is off or cannot start.
std::unique_ptr<Sink> BuildSink(const std::string& config_dir, const std::string& app_id,
                                const std::string& version);

}  // namespace wm::siem
