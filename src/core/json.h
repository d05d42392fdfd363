#pragma once
// JSON rules for the whole tree. Include only from .cc files: nlohmann is heavy to compile.

#include <nlohmann/json.hpp>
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

// Typed getters that never throw: a missing key or a value of another type yields the default.
std::string GetString(const Json& j, std::string_view key, std::string def = {});
bool GetBool(const Json& j, std::string_view key, bool def = false);
double GetDouble(const Json& j, std::string_view key, double def = 0);
int64_t GetInt(const Json& j, std::string_view key, int64_t def = 0);
bool Has(const Json& j, std::string_view key);

}  // namespace wm
