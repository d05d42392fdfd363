/*
 * Fetches the engine and the model and lets neither into place unless its SHA-256 matches a pin.
 * FetchDownloadInfo obtains the URLs and signed manifests, CheckManifest turns a manifest into a
 * pin, and PinnedDownload streams into a temporary file, compares the digest and only then
 * renames. EnsureEngine and EnsureModel skip the download when the file present already matches.
 * EnsureEngine also stores its manifest beside the engine, so that VerifyCachedEngine can repeat
 * the check later without the network.
 */
#include "eval/provision.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "core/fd.h"
#include "core/fs.h"
#include "core/quote.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/signedtoken.h"
#include "core/strings.h"
#include "eval/sandbox.h"

namespace wm::eval {
namespace {

// Which manifest a check reads, and what its failure refuses; they differ between the model,
// the engine and the cached engine manifest.
struct ManifestKind {
  std::string_view name;     // "getModelDownload: model manifest"
  std::string_view refused;  // "nothing downloaded"
};

constexpr ManifestKind kModelManifest{"getModelDownload: model manifest", "nothing downloaded"};
constexpr ManifestKind kEngineManifest{"analysis engine: engine manifest", "nothing downloaded or run"};
constexpr ManifestKind kCachedEngineManifest{"analysis engine: cached engine manifest", "nothing run"};

Error BadSignature(const ManifestKind& m, const Error& e) {
  return Error::Wrap(fmt::format("{}: invalid signature (fail-closed, {})", m.name, m.refused), e);
}

// Verifies the signature over the bytes as received, then the kind, then reads the pin.
Result<std::string> CheckManifest(std::string_view manifest, std::string_view sig, std::string_view key_pem,
                                  std::string_view asset, const ManifestKind& m) {
  // Comes before parsing, so nothing in an unverified manifest is acted on.
  if (auto st = signedtoken::VerifyDetachedSig(manifest, sig, key_pem); !st)
    return Fail(BadSignature(m, st.error()));
  auto j = ParseJSON(manifest);
  const std::string reading_asset = fmt::format("{}: reading the asset", m.name);
  if (!j || !j->is_object()) {
    Error e = j ? Error("json: the manifest is not an object", Errc::kInvalid) : j.error();
    return Fail(Error::Wrap(reading_asset, e));
  }
  std::string got;
  if (auto st = JsonReader().Read(*j, "asset", &got); !st)
    return Fail(Error::Wrap(reading_asset, st.error()));
  // A good signature only shows that the manifest is genuine, not what it is for. This comparison
  // keeps a genuine model manifest from supplying the pin for the engine, and the other way round.
  if (got != asset) {
    return Fail(
        fmt::format("{}: wrong asset (expected {}, got {}) — a swapped or altered manifest, fail-closed",
                    m.name, Quote(asset), Quote(got)),
        Errc::kInvalid);
  }
  std::string sha;
  if (auto st = JsonReader().Read(*j, "sha256", &sha); !st)
    return Fail(Error::Wrap(fmt::format("{}: unusable", m.name), st.error()));
  sha = NormalizePin(sha);
  // Only an empty pin is refused here. One of the wrong length passes, but it can match no digest,
  // so the later comparison fails.
  if (sha.empty())
    return Fail(fmt::format("{}: no pinned SHA-256 (fail-closed, {})", m.name, m.refused), Errc::kInvalid);
  return sha;
}

// A member kept as received: a JSON string stands for its text, anything else for its bytes.
Result<std::optional<std::string>> RawManifest(std::string_view body, std::string_view key) {
  std::optional<std::string_view> raw;
  // The member is cut out of the received text because the signature covers exact bytes. An object
  // { "asset": "model" } keeps its inner spaces, which parsing and dumping it again could lose. A
  // quoted manifest such as "{\"asset\":\"model\"}" is unescaped once and gives {"asset":"model"}.
  // An absent member and null both give an empty optional.
  if (!RawObjectMember(body, key, &raw))
    return Fail(fmt::format("json: {} cannot be read unambiguously", key), Errc::kInvalid);
  if (!raw || *raw == "null") return std::optional<std::string>();
  if (raw->front() == '"') {
    auto j = ParseJSON(*raw);
    if (!j || !j->is_string()) return Fail(fmt::format("json: {} is invalid", key), Errc::kInvalid);
    return std::optional<std::string>(j->get<std::string>());
  }
  return std::optional<std::string>(std::string(*raw));
}

std::optional<int64_t> ContentRangeTotal(std::string_view v) {
  size_t slash = v.rfind('/');
  if (slash == v.npos) return std::nullopt;
  std::string_view t = TrimSpace(v.substr(slash + 1));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // from_chars stops at the first character it cannot use and accepts a minus sign, so trailing
  // text and negative totals have to be excluded separately.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || n < 0) return std::nullopt;
  return n;
}

// Streams url in 16 MiB ranges into fd and h.
Status StreamRanges(const Context& ctx, const http::Client& client, const std::string& url,
                    const std::string& token, int fd, Sha256& h, std::string_view label) {
  // For an asset of 40000000 bytes the requests start at 0, 16777216 and 33554432; the third asks
  // for a full range, receives the remaining 6445568 bytes and brings offset to the total.
  int64_t offset = 0;
  std::optional<int64_t> total;
  bool first206 = true;
  for (;;) {
    int64_t got = 0;
    // Set by the sink before it aborts the transfer. The client then reports a failure of its own,
    // and this value tells a full disk from a broken connection.
    int write_err = 0;
    http::Request req;
    req.url = url;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    req.headers.emplace_back(
        "Range", fmt::format("bytes={}-{}", offset, offset + static_cast<int64_t>(kRangeChunk) - 1));
    // Whole-file replies are as large as the asset; the pin, not a cap, decides what is kept.
    req.max_body = SIZE_MAX;
    req.body_sink = [&](std::string_view chunk) {
      // pwrite may store only part of a chunk, so it is repeated from w. The position is the range
      // start, plus what this reply has already delivered, plus w.
      for (size_t w = 0; w < chunk.size();) {
        ssize_t n = ::pwrite(fd, chunk.data() + w, chunk.size() - w, offset + got + static_cast<off_t>(w));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          write_err = n < 0 ? errno : EIO;
          return false;
        }
        w += static_cast<size_t>(n);
      }
      // One hash runs across all the ranges. It matches the file only because chunks are added in
      // the order in which they are written.
      h.Update(chunk);
      got += static_cast<int64_t>(chunk.size());
      return true;
    };
    auto resp = client.Do(ctx, req);
    if (!resp) {
      if (write_err) {
        return Fail(Error::Wrap(fmt::format("analysis engine: streaming the {}", label),
                                Error::FromErrno("write", write_err)));
      }
      if (resp.error().Is(http::Fault::kBody))
        return Fail(Error::Wrap(fmt::format("analysis engine: streaming the {}", label), resp.error()));
      return Fail(Error::Wrap(fmt::format("analysis engine: downloading the {}", label), resp.error()));
    }
    if (resp->status == 200) {
      // The whole file from its start; after ranges it would land at the wrong place.
      if (offset != 0)
        return Fail(fmt::format("analysis engine: {} download: http 200 after partial replies", label));
      return Ok();
    }
    if (resp->status != 206)
      return Fail(fmt::format("analysis engine: {} download: http {}", label, resp->status));
    if (first206) {
      // The total is taken from the first partial reply and kept for the rest of the download.
      total = ContentRangeTotal(resp->Header("Content-Range"));
      first206 = false;
    }
    // Without this check an empty reply would leave offset unchanged and the same range would be
    // requested again without end.
    if (got == 0)
      return Fail(fmt::format("analysis engine: {} download: empty chunk at offset {}", label, offset));
    // Advances by what arrived, not by what was asked for, so a server that sends shorter ranges
    // is continued at the right byte.
    offset += got;
    if (total && offset >= *total) return Ok();
  }
}

}  // namespace

// Brings a pin into the form in which digests are compared: " AB12\n" becomes "ab12". Length and
// digits are not checked, and blank input gives an empty string, which callers treat as having no
// pin.
std::string NormalizePin(std::string_view s) {
  std::string out(TrimSpace(s));
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

Result<DownloadInfo> ParseDownloadInfo(std::string_view body) {
  auto bad = [](const Error& e) { return Fail(Error::Wrap("getModelDownload: decoding the reply", e)); };
  auto j = ParseJSON(body);
  if (!j) return bad(j.error());
  if (!j->is_object()) return bad(Error("json: the reply is not an object", Errc::kInvalid));
  DownloadInfo d;
  const JsonReader r;
  if (auto st = r.Read(*j, "url", &d.url); !st) return bad(st.error());
  if (auto st = r.Read(*j, "sha256", &d.sha256); !st) return bad(st.error());
  if (auto st = r.Read(*j, "expiresAt", &d.expires_at); !st) return bad(st.error());
  for (auto [key, out] : {std::pair{"engineSig", &d.engine_sig}, std::pair{"modelSig", &d.model_sig}}) {
    std::optional<std::string> s;
    if (auto st = r.Read(*j, key, &s); !st) return bad(st.error());
    *out = s;
  }
  for (auto [key, out] :
       {std::pair{"engineManifest", &d.engine_manifest}, std::pair{"modelManifest", &d.model_manifest}}) {
    // Taken from body and not from the parsed j, since the signature check needs the manifest's
    // bytes as they were sent.
    auto m = RawManifest(body, key);
    if (!m) return bad(m.error());
    *out = std::move(*m);
  }
  return d;
}

Result<DownloadInfo> FetchDownloadInfo(const Context& ctx, const http::Client& client,
                                       std::string_view base_url, std::string_view asset,
                                       std::string_view platform, std::string_view arch,
                                       const TokenFn& tokens) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Fail("getModelDownload: no management server configured", Errc::kInvalid);
  // Escapes a query value: letters, digits and - _ . ~ stay, a space becomes +, and other bytes
  // become % with two hex digits, so "a b/c" gives "a+b%2Fc".
  auto esc = [](std::string_view v) {
    std::string out;
    for (unsigned char c : v) {
      if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  // An empty arch or platform is left out rather than sent as an empty value. With all three set
  // the query reads arch=amd64&asset=engine&platform=linux.
  std::string query;
  if (!arch.empty()) query += "arch=" + esc(arch) + "&";
  query += "asset=" + esc(asset);
  if (!platform.empty()) query += "&platform=" + esc(platform);
  auto token = tokens(ctx);
  if (!token) return Fail(Error::Wrap("id-token", token.error()));
  http::Request req;
  req.url = base + "/getModelDownload?" + query;
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(Error::Wrap("getModelDownload", resp.error()));
  if (resp->status != 200) return Fail(fmt::format("getModelDownload: http {}", resp->status));
  return ParseDownloadInfo(resp->body);
}

// Gives the caller a pin only when the reply carries a signed model manifest and a URL to go with
// it. The URL comes from the reply and not from the manifest, so it is the pin that ties the
// downloaded bytes to the signature.
Result<std::string> VerifiedModelPin(std::string_view key_pem, const DownloadInfo& info) {
  if (!info.model_manifest || !info.model_sig) {
    return Fail(
        "getModelDownload: no signed modelManifest/modelSig (fail-closed, nothing unpinned or unsigned "
        "is downloaded)",
        Errc::kInvalid);
  }
  auto pin = CheckManifest(*info.model_manifest, *info.model_sig, key_pem, "model", kModelManifest);
  if (!pin) return Fail(pin.error());
  if (info.url.empty()) return Fail("getModelDownload: empty model URL", Errc::kInvalid);
  return pin;
}

Result<std::string> HashOpenFile(int fd, const std::string& path) {
  Sha256 h;
  char buf[1 << 16];
  off_t off = 0;
  for (;;) {
    // pread leaves the descriptor's own position alone, so the caller can go on using the same
    // open file after the hash.
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", path, errno));
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
    off += n;
  }
  return h.HexDigest();
}

Result<std::string> HashFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open", path, errno));
  return HashOpenFile(fd.get(), path);
}

// A missing or unreadable file gives false just like a wrong one. EnsureEngine and EnsureModel
// then download, and VerifyCachedEngine refuses.
bool HasHash(const std::string& path, std::string_view pin) {
  auto h = HashFile(path);
  return h && *h == NormalizePin(pin);
}

// Hashes the file behind the descriptor, so a caller that keeps fd open knows the result holds for
// that file even if path is replaced meanwhile. The path serves only the error messages, and an
// empty pin matches nothing.
Status VerifyModelHashFd(int fd, const std::string& path, std::string_view pin) {
  auto h = HashOpenFile(fd, path);
  if (!h) return Fail(Error::Wrap("analysis engine: hashing the model", h.error()));
  if (*h != NormalizePin(pin)) {
    return Fail(
        fmt::format("analysis engine: the model does not match its pin (pinned {}, found {}) — start refused",
                    pin, *h),
        Errc::kInvalid);
  }
  return Ok();
}

Status VerifyModelHash(const std::string& path, std::string_view pin) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return Fail(Error::Wrap("analysis engine: opening the model", Error::FromErrno("open", path, errno)));
  return VerifyModelHashFd(fd.get(), path, pin);
}

Status PinnedDownload(const Context& ctx, const http::Client& client, const std::string& url,
                      const TokenFn& tokens, std::string_view pin_in, const std::string& dest, mode_t mode,
                      std::string_view label, bool hand_over) {
  const std::string pin = NormalizePin(pin_in);
  if (pin.empty())
    return Fail(
        fmt::format("analysis engine: the {} has no pinned SHA-256 (nothing unpinned is downloaded)", label));
  const std::string dir = fs::Dir(dest);
  if (auto st = fs::MkdirAll(dir, 0755); !st) return Fail(st.error());
  auto token = tokens(ctx);
  if (!token)
    return Fail(
        Error::Wrap(fmt::format("analysis engine: ID token for the {} download", label), token.error()));
  // Placed in the target directory so that the final rename stays within one file system. The
  // prefix and suffix are the ones SweepDownloadLeftovers looks for, so a file left by a crash is
  // found later.
  const std::string tmp = fs::Join(dir, ".dl-" + RandomHex(8) + ".part");
  // O_EXCL insists on a new file and O_NOFOLLOW refuses a symbolic link in its place. Mode 0600
  // keeps the content to this user until it has been verified.
  Fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd)
    return Fail(Error::Wrap(fmt::format("analysis engine: creating the {} temporary file", label),
                            Error::FromErrno("open", tmp, errno)));
  // Removes the temporary file on each early return below. It refers to tmp, which is declared
  // earlier and therefore outlives it.
  struct Cleanup {
    const std::string& path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{tmp};
  Sha256 h;
  if (auto st = StreamRanges(ctx, client, url, *token, fd.get(), h, label); !st) return st;
  // The data has to reach the disk before the rename; otherwise a crash could leave the final name
  // on incomplete content.
  if (::fsync(fd.get()) != 0)
    return Fail(Error::Wrap(fmt::format("analysis engine: streaming the {}", label),
                            Error::FromErrno("sync", tmp, errno)));
  std::string digest = h.HexDigest();
  if (digest != pin)
    return Fail(
        fmt::format("analysis engine: the downloaded {} does not match its pin (pinned {}, downloaded {})",
                    label, pin, digest),
        Errc::kInvalid);
  // Applied only after the digest matched, so an engine does not become executable before that.
  // fchmod sets the mode exactly, whereas a mode given to open is reduced by the umask.
  if (::fchmod(fd.get(), mode) != 0)
    return Fail(
        Error::Wrap(fmt::format("analysis engine: {} chmod", label), Error::FromErrno("chmod", tmp, errno)));
  // release gives up ownership so that the destructor does not close the descriptor a second time.
  // Closing by hand lets a late write error stop the rename.
  if (::close(fd.release()) != 0)
    return Fail(Error::Wrap(fmt::format("analysis engine: storing the {}", label),
                            Error::FromErrno("close", tmp, errno)));
  if (::rename(tmp.c_str(), dest.c_str()) != 0)
    return Fail(Error::Wrap(fmt::format("analysis engine: storing the {}", label),
                            Error::FromErrno("rename", tmp, errno)));
  cleanup.keep = true;
  if (hand_over) {
    // If this fails, the verified file is already in place. The next EnsureModel finds the
    // matching hash, skips the download and tries the hand-over again.
    if (auto st = sandbox::ChownEngineUser(dest); !st)
      return Fail(Error::Wrap(fmt::format("analysis engine: {} chown", label), st.error()));
  }
  return Ok();
}

Status EnsureEngine(const Context& ctx, const http::Client& client, const EngineResolver& resolve,
                    const TokenFn& tokens, std::string_view key_pem, const std::string& engine_path) {
  auto src = resolve(ctx);
  if (!src) return Fail(Error::Wrap("analysis engine: the engine download is not authorised", src.error()));
  if (!src->manifest || !src->sig) {
    return Fail(BadSignature(kEngineManifest, Error("no engineManifest/engineSig", Errc::kInvalid)));
  }
  auto pin = CheckManifest(*src->manifest, *src->sig, key_pem, "engine", kEngineManifest);
  if (!pin) return Fail(pin.error());
  // The resolver and the signature check run on each call, but bytes are fetched only when the
  // engine present does not match the signed pin.
  if (!HasHash(engine_path, *pin)) {
    if (src->url.empty()) return Fail("analysis engine: empty engine download URL", Errc::kInvalid);
    if (auto st = PinnedDownload(ctx, client, src->url, tokens, *pin, engine_path, 0755, "engine", false);
        !st)
      return st;
  }
  // The manifest as a string keeps the exact bytes its signature covers.
  Json cached = Json::object();
  // These two members are what VerifyCachedEngine reads back. A failed write does not fail this
  // call; without a usable cache it is the later offline check that refuses.
  cached["engineManifest"] = *src->manifest;
  cached["engineSig"] = *src->sig;
  (void)fs::AtomicWrite(engine_path + ".manifest.json", DumpJSON(cached), 0644);
  return Ok();
}

// Checks the stored signature again instead of relying on a stored pin, so an edited cache file
// fails the signature check. The engine itself is hashed on each call as well.
Status VerifyCachedEngine(const std::string& engine_path, std::string_view key_pem) {
  const std::string path = engine_path + ".manifest.json";
  auto data = fs::ReadFile(path, 1 << 20);
  if (!data) {
    return Fail(Error::Wrap("analysis engine: no cached signed engine manifest (fail-closed, nothing run)",
                            data.error()));
  }
  auto j = ParseJSON(*data);
  std::string manifest, sig;
  // Each step runs only if the one before it succeeded, so *j is not touched when parsing failed,
  // and the first error is the one reported.
  Status st = j ? JsonReader().Check(*j, "manifest cache", JsonWant::kObject) : Fail(j.error());
  if (st) st = JsonReader().Read(*j, "engineManifest", &manifest);
  if (st) st = JsonReader().Read(*j, "engineSig", &sig);
  if (!st)
    return Fail(
        Error::Wrap("analysis engine: the cached engine manifest is unreadable (fail-closed)", st.error()));
  auto pin = CheckManifest(manifest, sig, key_pem, "engine", kCachedEngineManifest);
  if (!pin) return Fail(pin.error());
  if (!HasHash(engine_path, *pin)) {
    return Fail(
        "analysis engine: the engine on this device does not match its cached pin (fail-closed, nothing run)",
        Errc::kInvalid);
  }
  return Ok();
}

Status EnsureModel(const Context& ctx, const http::Client& client, const URLResolver& resolve,
                   const TokenFn& tokens, std::string_view pin_in, const std::string& model_path) {
  const std::string pin = NormalizePin(pin_in);
  // With an empty pin the file present is not accepted; the call goes on to PinnedDownload, which
  // refuses an empty pin.
  if (!pin.empty() && HasHash(model_path, pin)) {
    // The engine re-opens the model as its own user: a file already present is handed over too.
    if (auto st = sandbox::ChownEngineUser(model_path); !st)
      return Fail(Error::Wrap("analysis engine: model chown", st.error()));
    return Ok();
  }
  // Asked for only once a download is needed, so a model already in place requires no
  // authorisation.
  auto url = resolve(ctx);
  if (!url) return Fail(Error::Wrap("analysis engine: the model download is not authorised", url.error()));
  if (url->empty()) return Fail("analysis engine: empty model download URL", Errc::kInvalid);
  return PinnedDownload(ctx, client, *url, tokens, pin, model_path, 0640, "model", true);
}

// Goes by name alone and does not look at age. It must not run while a PinnedDownload is writing
// to the same directory, because it would remove that download's temporary file and make its
// rename fail.
void SweepDownloadLeftovers(const std::string& data_dir) {
  DIR* d = ::opendir(data_dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The prefix has 4 characters and the suffix 5, so the shortest name accepted is ".dl-.part"
    // with 9.
    if (!name.starts_with(".dl-") || !name.ends_with(".part") || name.size() < 9) continue;
    struct stat st {};
    // Without following links, a symbolic link is judged and removed as itself and its target
    // stays. Directories are skipped.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    // A file that has vanished in the meantime counts as removed and is not logged.
    if (::unlinkat(::dirfd(d), e->d_name, 0) != 0 && errno != ENOENT) {
      log::Printf("disk-sweep: the orphaned leftover {} was not removed: {}", fs::Join(data_dir, name),
                  Error::FromErrno("remove", fs::Join(data_dir, name), errno).message());
    }
  }
  ::closedir(d);
}

Status EnsureTraversableDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return Fail(
        Error::Wrap("analysis engine: making the data directory traversable", Error::FromErrno("stat", dir, errno)));
  // 0011 is the search bit for group and others, and both are required: 0750 has only the group's
  // bit and becomes 0751, while 0700 becomes 0711. Search permission lets another user reach a
  // file whose name it knows, without being able to list the directory.
  if ((st.st_mode & 0011) == 0011) return Ok();
  // The mask 07777 carries the setuid, setgid and sticky bits over along with the existing
  // permissions.
  if (::chmod(dir.c_str(), (st.st_mode & 07777) | 0011) != 0)
    return Fail(
        Error::Wrap("analysis engine: making the data directory traversable", Error::FromErrno("chmod", dir, errno)));
  return Ok();
}

}  // namespace wm::eval
