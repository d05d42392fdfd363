#pragma once
// Typed reading of JSON replies for the evaluators' sources only (pulls in nlohmann).
// Absent and null members read as empty; a member of the wrong type is a decode error.

#include "core/error.h"
#include "core/json.h"

namespace wm::eval {

// The reply as a whole must be an object (or null, read as empty).
inline Status ObjectOrNull(const Json& j, std::string_view what) {
  if (j.is_null()) return Ok();
  return JsonReader().Check(j, what, JsonWant::kObject);
}

// The danger of an evaluator's reply. Every evaluator whose reply carries the danger reads it here:
// a reply without a numeric danger ("{}", "null", a missing or null member) is a decode error, so
// a broken server fails closed instead of reading as danger 0.
inline Result<double> DangerMember(const Json& j) {
  std::optional<double> d;
  if (auto st = JsonReader().Read(j, "danger", &d); !st) return Fail(st.error());
  if (!d) return Fail(Error("json: reply has no numeric danger", Errc::kInvalid));
  return *d;
}

}  // namespace wm::eval
