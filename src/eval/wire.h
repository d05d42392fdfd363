#pragma once
// Typed reading of JSON replies for the evaluators' sources only (pulls in nlohmann).
// Absent and null members read as empty; a member of the wrong type is a decode error.

#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace wm::eval {

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline Error TypeError(const Json& v, std::string_view field, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), field, want),
               Errc::kInvalid);
}

// The reply as a whole must be an object (or null, read as empty).
inline Status ObjectOrNull(const Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return Ok();
  return Fail(TypeError(j, what, "object"));
}

inline Result<std::string> StringMember(const Json& j, std::string_view key) {
  if (!j.is_object()) return std::string();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(TypeError(*it, key, "string"));
  return it->get<std::string>();
}

inline Result<std::optional<double>> NumberMember(const Json& j, std::string_view key) {
  if (!j.is_object()) return std::optional<double>();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return Fail(TypeError(*it, key, "number"));
  return std::optional<double>(it->get<double>());
}

// The danger of an evaluator's reply. Every evaluator whose reply carries the danger reads it here:
// a reply without a numeric danger ("{}", "null", a missing or null member) is a decode error, so
// a broken server fails closed instead of reading as danger 0.
inline Result<double> DangerMember(const Json& j) {
  auto d = NumberMember(j, "danger");
  if (!d) return Fail(d.error());
  if (!*d) return Fail(Error("json: reply has no numeric danger", Errc::kInvalid));
  return **d;
}

}  // namespace wm::eval
