/*
 * Enrols this device with a management server, using the app id and one code from a JSON file in
 * the config directory. Input and server address are settled first, so a bad file or a missing
 * server ends the command before the data directory is touched. Only after the server accepts the
 * enrolment are its address and the device mode stored for later runs. Each failing step returns
 * at once, and earlier steps are not rolled back.
 */
#include <fmt/core.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cloud/auth.h"
#include "core/fs.h"
#include "core/i18n.h"
#include "core/json.h"
#include "core/quote.h"
#include "daemon/product.h"
#include "discovery/registry.h"

namespace wm::cli {

Status RunEnroll(const Invocation& inv) {
  const std::string enroll_path = fs::Join(inv.dirs.config, "enroll");
  // The size limit passed is 64 << 10 = 65536 bytes.
  auto data = fs::ReadFile(enroll_path, 64 << 10);
  if (!data) return Fail(Error::Wrap(fmt::format("read enroll file ({})", enroll_path), data.error()));
  // The file holds the enrolment code: its text never goes into a message.
  auto j = ParseJSONNoEcho(*data);
  // Valid JSON such as [1] parses but is no object; making it an error here lets the check below
  // report both cases.
  if (j && !j->is_object()) j = std::unexpected(Error("json: not an object", Errc::kInvalid));
  if (!j) return Fail(Error::Wrap("parse enroll file", j.error()));
  const std::string app_id = GetString(*j, "appId");
  const std::string code = GetString(*j, "code");
  if (app_id.empty() || code.empty()) return Fail("enroll file requires appId and code", Errc::kInvalid);
  // The server: WYVERNMOAT_BACKEND_URL, else the enrolment file's "server", else the build's own.
  // Without one nothing is sent and nothing is written.
  const std::string from_file = GetString(*j, "server");
  // Runs before the environment is consulted, so an unacceptable "server" fails the command even
  // when the variable would override it.
  if (!from_file.empty() && !product::AcceptableBackendURL(from_file))
    return Fail(Trf("enroll file: server {} is neither an https address nor http on this machine", Quote(from_file)),
                Errc::kInvalid);
  std::string server = product::BackendURLFromEnv();
  if (server.empty()) server = from_file;
  if (server.empty()) server = product::DefaultBackendURL();
  if (server.empty())
    return Fail(Tr("no management server to enrol with: add \"server\": \"https://...\" to the enroll file, or "
                   "set WYVERNMOAT_BACKEND_URL"),
                Errc::kInvalid);

  auto detected = auth::Detect(discovery::UserHomes());
  if (!detected.empty())
    Out(fmt::format("{} known memory path(s) detected — suggested in the panel.\n", detected.size()));
  ::unlink(fs::Join(inv.dirs.data, "standdown.state").c_str());
  // The credentials path lies in this directory, so it must exist before Enroll; 0700 keeps it to
  // its owner.
  if (auto s = fs::MkdirAll(inv.dirs.data, 0700); !s) return Fail(Error::Wrap("enroll failed", s.error()));

  const std::string creds = fs::Join(inv.dirs.data, "credentials");
  auth::Manager m(app_id, server, creds, product::BackendHTTPOptions());
  if (auto s = m.Enroll(inv.ctx, code, "linux", product::Version(), detected); !s)
    return Fail(Error::Wrap("enroll failed", s.error()));
  // Later requests go to the same server, without any environment variable.
  if (auto s = fs::AtomicWrite(product::StoredServerPath(inv.dirs), server, 0600); !s)
    return Fail(Error::Wrap(Tr("save server address"), s.error()));
  // Read only after Enroll has succeeded; the normalised value is both stored and compared with
  // "private" below.
  const std::string mode = env::NormalizeDeviceMode(m.DeviceMode());
  if (auto s = env::PersistDeviceMode(inv.dirs.data, mode); !s)
    return Fail(Error::Wrap("save device mode", s.error()));
  if (mode == "private")
    Out("Private mode enabled — daemon will contact the network at most once every 30 days (plus opt-in "
        "analytics).\n");
  Out(fmt::format("Enrollment successful. Refresh token saved at {}\n", creds));
  return Ok();
}

}  // namespace wm::cli
