#pragma once
// The engine executable and the model files: fetched from where the backend says, and used only
// when a manifest signed with the release key pins their exact bytes.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace wm::eval {

// An identity token for the backend (the credential manager in the daemon).
using TokenFn = std::function<Result<std::string>(const Context&)>;

// The backend's download information. The manifests are kept as the bytes received, since their
// signatures cover exactly those.
struct DownloadInfo {
  std::string url;
  std::string sha256;  // not used: pins come only from signed manifests
  int64_t expires_at = 0;
  std::optional<std::string> engine_manifest, engine_sig;
  std::optional<std::string> model_manifest, model_sig;
};

Result<DownloadInfo> ParseDownloadInfo(std::string_view body);

// GET base + "/getModelDownload?arch=..&asset=..&platform=..".
Result<DownloadInfo> FetchDownloadInfo(const Context& ctx, const http::Client& client,
                                       std::string_view base_url, std::string_view asset,
                                       std::string_view platform, std::string_view arch,
                                       const TokenFn& tokens);
// A pin as compared: trimmed, lower case.
std::string NormalizePin(std::string_view s);
// "amd64" / "arm64": the architecture of this build.
std::string_view BuildArch();

// The model pin (lower case) from the download information.
Result<std::string> VerifiedModelPin(std::string_view key_pem, const DownloadInfo& info);

struct EngineSource {
  std::string url;
  std::optional<std::string> manifest, sig;
};
using EngineResolver = std::function<Result<EngineSource>(const Context&)>;
using URLResolver = std::function<Result<std::string>(const Context&)>;

// Downloads go through client (no overall time-out: only ctx ends a stalled download).
Status EnsureEngine(const Context& ctx, const http::Client& client, const EngineResolver& resolve,
                    const TokenFn& tokens, std::string_view key_pem, const std::string& engine_path);
Status VerifyCachedEngine(const std::string& engine_path, std::string_view key_pem);
Status EnsureModel(const Context& ctx, const http::Client& client, const URLResolver& resolve,
                   const TokenFn& tokens, std::string_view pin, const std::string& model_path);

// The file at path has the pinned SHA-256 (compared without regard to case); an unreadable file
// does not.
bool HasHash(const std::string& path, std::string_view pin);
// SHA-256 of a file as lower-case hex.
Result<std::string> HashFile(const std::string& path);
// The same over an open file, read from its start (path names it in errors).
Result<std::string> HashOpenFile(int fd, const std::string& path);
Status VerifyModelHash(const std::string& path, std::string_view pin);
// The same over an open file, read from its start; path only names it in messages.
Status VerifyModelHashFd(int fd, const std::string& path, std::string_view pin);

inline constexpr size_t kRangeChunk = 16u << 20;
// Streams url into a temporary file beside dest, checks the digest against pin and renames it
// onto dest; label is "engine" or "model". hand_over gives the file to the engine user.
Status PinnedDownload(const Context& ctx, const http::Client& client, const std::string& url,
                      const TokenFn& tokens, std::string_view pin, const std::string& dest, mode_t mode,
                      std::string_view label, bool hand_over);

// Removes ".dl-*.part" files (not directories) directly in data_dir.
void SweepDownloadLeftovers(const std::string& data_dir);
// Adds the search bit for group and others when either lacks it.
Status EnsureTraversableDir(const std::string& dir);

// "THIRD_PARTY_LICENSES" in dir, unless it already holds the same bytes.
Status WriteNotices(const std::string& dir);
const std::string& NoticesText();

}  // namespace wm::eval
