#pragma once
// Release-key signatures: compact signed tokens (owner commands, updates), detached signatures
// (engine and model manifests), and the replay store that lets each signed command act once.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace wm::signedtoken {

// The release signing key compiled into this build (PEM text of an Ed25519 public key), empty when
// the build set none or set one that is not valid base64: every verification then fails.
const std::string& ReleaseKeyPEM();
// The PEM text of a build value (base64 of the PEM); empty when it is not valid base64.
std::string ReleaseKeyFromBuildValue(std::string_view b64);

// The 32 raw bytes of the Ed25519 key in the first PEM block of pem (block label not checked).
Result<std::string> ParseEd25519PEM(std::string_view pem);

// Verifies "header.payload.signature" (URL-safe base64 without padding, pure Ed25519 over
// "header.payload" as sent) with the raw key and returns the decoded payload. The signature is
// checked before the header is parsed.
Result<std::string> VerifyRaw(std::string_view token, std::string_view raw_key);

// Verifies a standard base64 Ed25519 signature over message with the key in key_pem.
Status VerifyDetachedSig(std::string_view message, std::string_view sig_b64, std::string_view key_pem);

// Replay store: the highest "iat" and every nonce ever committed. Callers verify, Check, act,
// then Commit. REQUIRES: one caller at a time (the caller's own lock).
class SeenStore {
 public:
  int64_t MaxIat = 0;
  std::map<std::string, bool, std::less<>> Nonces;

  Status Check(int64_t iat, std::string_view nonce) const;
  // Records the command and writes the store to path + ".tmp", synced, then renamed over path.
  Status Commit(int64_t iat, std::string_view nonce);

  const std::string& path() const { return path_; }

 private:
  friend Result<SeenStore> LoadSeen(const std::string& path);
  std::string path_;
};

// A missing file or one that does not decode gives an empty store; other read errors fail.
Result<SeenStore> LoadSeen(const std::string& path);

}  // namespace wm::signedtoken
