#pragma once
// JSON rules for the whole tree. Include only from .cc files: nlohmann is heavy to compile.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace wm {

using Json = nlohmann::ordered_json;

// Compact JSON: "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 written as U+FFFD.
// Never throws. indent >= 0 writes one member per line, indented by that many blanks per level.
std::string DumpJSON(const Json& j);
std::string DumpJSON(const Json& j, int indent);

// Parses one JSON value. Invalid UTF-8 in the input is read as U+FFFD; nesting deeper than
// kMaxJSONDepth is rejected rather than recursed into.
inline constexpr int kMaxJSONDepth = 256;
Result<Json> ParseJSON(std::string_view text);
// The same, but the error never quotes the input: for texts that hold secrets.
Result<Json> ParseJSONNoEcho(std::string_view text);

// Parses consecutive JSON values (whitespace between them, as in a JSON-lines file). The first
// value that fails to parse fails the whole call.
Result<std::vector<Json>> ParseJSONSequence(std::string_view text);

// A fast path for readers of large JSON-lines files that need one top-level string member per
// line. True when `line` is one JSON object (JSON white space around it) that ParseJSONSequence
// accepts as well, with *value set to the member's value when that is a string without escapes,
// else to "" (absent or not a string). False means "cannot vouch": escapes in that member, a
// duplicate of it, exponents, deep nesting or invalid JSON; the caller parses fully instead.
bool ScanObjectMember(std::string_view line, std::string_view key, std::string* value);
// The bytes of one member's value exactly as they stand in `text` (a signature covers those
// bytes), unset when absent. False when `text` is not one JSON object, or the member's key is
// spelled with escapes anywhere or occurs twice: the caller must refuse the text.
bool RawObjectMember(std::string_view text, std::string_view key, std::optional<std::string_view>* value);

// Typed getters that never throw: a missing key or a value of another type yields the default.
std::string GetString(const Json& j, std::string_view key, std::string def = {});
bool GetBool(const Json& j, std::string_view key, bool def = false);
double GetDouble(const Json& j, std::string_view key, double def = 0);
int64_t GetInt(const Json& j, std::string_view key, int64_t def = 0);
bool Has(const Json& j, std::string_view key);

// What a strict member reader wants a value to be. kInteger is a whole number that fits the
// target; kStringList an array of strings.
enum class JsonWant { kString, kBool, kNumber, kInteger, kObject, kArray, kStringList };

// Builds the error for a value of the wrong type: got is the value, field its key (or the name the
// caller gave a whole value).
using JsonTypeErrorFn = Error (*)(const Json& got, std::string_view field, JsonWant want);

// Go's decoder text: "json: cannot unmarshal <got> into field <field> of type <want>", want being
// "string", "bool", "number", "integer", "object", "array" or "array of strings".
Error GoTypeError(const Json& got, std::string_view field, JsonWant want);
std::string_view JsonWantName(JsonWant want);

// The strict member reader for the whole tree: an absent or null member (or a holder that is no
// object) leaves the target as it is; a member of another type fails with the caller's error text.
class JsonReader {
 public:
  explicit JsonReader(JsonTypeErrorFn type_error = GoTypeError) : type_error_(type_error) {}

  Status Read(const Json& o, std::string_view key, std::string* out) const;
  Status Read(const Json& o, std::string_view key, bool* out) const;
  Status Read(const Json& o, std::string_view key, double* out) const;
  Status Read(const Json& o, std::string_view key, int64_t* out) const;
  Status Read(const Json& o, std::string_view key, uint64_t* out) const;
  Status Read(const Json& o, std::string_view key, std::vector<std::string>* out) const;
  // Set only when the member is present and not null.
  template <class T>
  Status Read(const Json& o, std::string_view key, std::optional<T>* out) const {
    if (!Find(o, key)) return Ok();
    T v{};
    if (auto st = Read(o, key, &v); !st) return st;
    *out = std::move(v);
    return Ok();
  }
  // The member when it is an object (an array); nullptr when absent or null.
  Result<const Json*> Object(const Json& o, std::string_view key) const;
  Result<const Json*> Array(const Json& o, std::string_view key) const;
  // A value itself (a whole reply, an element of a list), named what in the error.
  Status Check(const Json& v, std::string_view what, JsonWant want) const;

  // The member, or nullptr when absent, null or o is no object.
  static const Json* Find(const Json& o, std::string_view key);

 private:
  Status Want(const Json* v, std::string_view key, JsonWant want) const;
  JsonTypeErrorFn type_error_;
};

}  // namespace wm
