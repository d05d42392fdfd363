#pragma once
// The evaluator that asks an organisation's own evaluation server, trusted by a pinned
// certificate hash instead of certificate authorities.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "eval/chain.h"

namespace wm::eval {

struct OnPremCreds {
  std::string Bearer;                          // may be empty
  std::optional<http::ClientCert> ClientCert;  // may be absent
};

// Called once per evaluation, so new credentials take effect at the next change.
using OnPremCredsFunc = std::function<OnPremCreds()>;

class OnPrem : public Evaluator {
 public:
  static constexpr std::chrono::seconds kTimeout{20};
  // The reply is three small members; anything larger is not a verdict.
  static constexpr size_t kMaxReply = 1u << 20;

  Result<Evaluation> Evaluate(const Context& ctx, const Diff& d) override;

 private:
  friend Result<std::shared_ptr<OnPrem>> NewOnPrem(std::string_view, std::string_view, OnPremCredsFunc,
                                                   Redactor);
  OnPrem() = default;

  std::string url_;
  std::string pin_;        // 32 raw bytes
  OnPremCredsFunc creds_;  // may be empty: no credentials
  Redactor redact_;
};

// url must begin with "https://", pin_hex is 64 hex digits (white space around it is ignored).
// The redactor is required: without one every evaluation fails rather than send raw text.
Result<std::shared_ptr<OnPrem>> NewOnPrem(std::string_view url, std::string_view pin_hex,
                                          OnPremCredsFunc creds, Redactor redact);

// The server's verdict {"danger", "reasoning", "category"}; absent or null members read as empty,
// a member of the wrong type is an error. Exposed for fuzzing.
Result<Evaluation> DecodeOnPremReply(std::string_view body);

// The daemon's credential function over a credential record {"bearer", "clientCertPem"}.
// read_record returns the record's text, or nothing when there is no record; it is called on
// every evaluation. Broken records are logged and degrade to fewer credentials, never to an error.
OnPremCredsFunc CredsFromRecord(std::function<std::optional<std::string>()> read_record);

}  // namespace wm::eval
