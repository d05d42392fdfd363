/*
 * Turns the record of a pinned engine and its models into JSON and back, checks files against it,
 * and keeps a small note of engine activity. A pin is read owner-only and parsed strictly, so one
 * bad entry rejects the whole pin. Activity is read leniently instead: whatever cannot be read
 * counts as empty. The activity writer reads, changes and replaces its file under one process-wide
 * lock.
 */
#include "eval/enginepin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "core/fd.h"
#include "core/fs.h"
#include "core/ownerfile.h"
#include "core/i18n.h"
#include "core/json.h"
#include "core/quote.h"
#include "core/timefmt.h"
#include "eval/provision.h"

namespace wm::eval {
namespace {

Json FileJSON(const PinnedFile& f) {
  Json j = Json::object();
  j["file"] = f.file;
  j["sha256"] = f.sha256;
  j["size"] = f.size;
  return j;
}

// key selects the object inside j and also names it in the error texts. An absent object is an
// error here, so a caller with an optional entry must test for it first.
Result<PinnedFile> ReadFileSpec(const Json& j, std::string_view key) {
  const JsonReader r;
  auto o = r.Object(j, key);
  if (!o) return Fail(o.error());
  if (!*o) return Fail(fmt::format("json: {} missing", key), Errc::kInvalid);
  PinnedFile f;
  if (auto st = r.Read(**o, "file", &f.file); !st) return Fail(st.error());
  if (auto st = r.Read(**o, "sha256", &f.sha256); !st) return Fail(st.error());
  if (auto st = r.Read(**o, "size", &f.size); !st) return Fail(st.error());
  // Normalised before the checks below, so the form that is tested is also the form that is
  // stored.
  f.sha256 = NormalizePin(f.sha256);
  // Names, not paths: the files live in the data directory and nowhere else.
  if (f.file.empty() || f.file.find('/') != std::string::npos || f.file == "." || f.file == "..")
    return Fail(fmt::format("json: {}.file is not a file name: {}", key, Quote(f.file)), Errc::kInvalid);
  // Both tests are needed: 63 hex digits fail the first, 64 characters with a "g" among them fail
  // the second.
  if (f.sha256.size() != 64 || f.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
    return Fail(fmt::format("json: {}.sha256 is not a SHA-256", key), Errc::kInvalid);
  return f;
}

}  // namespace

std::string EncodeEnginePin(const EnginePin& p) {
  Json j = Json::object();
  j["engine"] = FileJSON(p.engine);
  j["model"] = FileJSON(p.model);
  // Left out rather than written as null when there is no configuration model; the parser accepts
  // either.
  if (p.config_model) j["config_model"] = FileJSON(*p.config_model);
  j["variant"] = p.variant;
  j["installed_at"] = p.installed_at;
  j["installed_by"] = p.installed_by;
  return DumpJSON(j) + "\n";
}

Result<EnginePin> ParseEnginePin(std::string_view data) {
  // Puts the pin file's name in front and sets kInvalid whatever code the inner error had, so
  // callers see one code for every parse failure.
  auto bad = [](const Error& e) { return Fail(Error(Error::Wrap(kEnginePinFile, e).message(), Errc::kInvalid)); };
  auto j = ParseJSON(data);
  if (!j) return bad(j.error());
  if (!j->is_object()) return bad(Error("json: not an object", Errc::kInvalid));
  EnginePin p;
  auto engine = ReadFileSpec(*j, "engine");
  if (!engine) return bad(engine.error());
  p.engine = *engine;
  auto model = ReadFileSpec(*j, "model");
  if (!model) return bad(model.error());
  p.model = *model;
  // Absent and null both mean no configuration model. An entry that is present but bad fails the
  // whole pin instead of being dropped.
  if (Has(*j, "config_model") && !(*j)["config_model"].is_null()) {
    auto cfg = ReadFileSpec(*j, "config_model");
    if (!cfg) return bad(cfg.error());
    p.config_model = *cfg;
  }
  const JsonReader r;
  for (auto [key, out] : {std::pair{"variant", &p.variant}, std::pair{"installed_at", &p.installed_at},
                          std::pair{"installed_by", &p.installed_by}})
    if (auto st = r.Read(*j, key, out); !st) return bad(st.error());
  return p;
}

Result<std::optional<EnginePin>> LoadEnginePin(const std::string& config_dir) {
  const std::string path = fs::Join(config_dir, kEnginePinFile);
  auto data = fs::ReadOwnerOnly(path, 1 << 20);
  if (!data) {
    // Only a missing file means "no pin". Any other read failure is passed on, so it cannot be
    // mistaken for a machine that has none.
    if (data.error().IsNotFound()) return std::optional<EnginePin>();
    return Fail(data.error());
  }
  auto p = ParseEnginePin(*data);
  if (!p) return Fail(p.error());
  return std::optional<EnginePin>(std::move(*p));
}

Result<uint32_t> GGUFVersion(int fd, const std::string& path) {
  unsigned char head[8];
  ssize_t n;
  do {
    // pread leaves the descriptor's offset alone, so the caller can still read the file from where
    // it was. A signal may interrupt the call, hence the loop.
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::FromErrno("read", path, errno));
  // The length is tested first, so bytes of head that a short file left unset are not looked at.
  if (n < 8 || std::memcmp(head, "GGUF", 4) != 0)
    return Fail(Trf("{} is not a GGUF model file (it does not start with \"GGUF\")", path), Errc::kInvalid);
  // Built byte by byte, so the host's byte order does not matter: 03 00 00 00 gives 3, while 00 00
  // 00 03 gives 50331648 and is refused.
  const uint32_t v = static_cast<uint32_t>(head[4]) | static_cast<uint32_t>(head[5]) << 8 |
                     static_cast<uint32_t>(head[6]) << 16 | static_cast<uint32_t>(head[7]) << 24;
  if (v != 2 && v != 3)
    return Fail(Trf("{} is a GGUF file of version {}; versions 2 and 3 are supported", path, v), Errc::kInvalid);
  return v;
}

Status VerifyEngineHash(const std::string& path, std::string_view pin) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::Wrap("analysis engine: engine", Error::FromErrno("open", path, errno)));
  auto h = HashOpenFile(fd.get(), path);
  if (!h) return Fail(Error::Wrap("analysis engine: engine hash", h.error()));
  // Normalised here as well, because the pin is the caller's text and need not have come through
  // ParseEnginePin.
  if (*h != NormalizePin(pin)) {
    return Fail(Trf("analysis engine: the engine {} does not match its pin (pinned {}, found {}) — start refused",
                    path, NormalizePin(pin), *h),
                Errc::kInvalid);
  }
  return Ok();
}

// Has no way to fail: a file that cannot be read or parsed gives two empty times, which stand for
// "never".
EngineActivity LoadEngineActivity(const std::string& data_dir) {
  EngineActivity a;
  auto data = fs::ReadFile(fs::Join(data_dir, kEngineActivityFile), 1 << 16);
  if (!data) return a;
  auto j = ParseJSON(*data);
  if (!j || !j->is_object()) return a;
  const JsonReader r;
  (void)r.Read(*j, "last_start", &a.last_start);
  (void)r.Read(*j, "last_verdict", &a.last_verdict);
  return a;
}

Status RecordEngineActivity(const std::string& data_dir, std::string_view what,
                            std::chrono::system_clock::time_point now) {
  // Held across the read and the write. Otherwise a start and a verdict recorded at once could
  // each write back the other's old time.
  static std::mutex mu;
  std::lock_guard l(mu);
  // Both times are written back though only one changes, so the other must be loaded first.
  EngineActivity a = LoadEngineActivity(data_dir);
  (what == "start" ? a.last_start : a.last_verdict) = FormatRFC3339UTC(now);
  Json j = Json::object();
  j["last_start"] = a.last_start;
  j["last_verdict"] = a.last_verdict;
  return fs::AtomicWrite(fs::Join(data_dir, kEngineActivityFile), DumpJSON(j) + "\n", 0644);
}

}  // namespace wm::eval
