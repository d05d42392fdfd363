#include "core/json.h"

#include <fmt/core.h>

#include "core/gofmt.h"

namespace wm {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Finds the end of the JSON value starting at i (a syntactic scan, no validation), and checks
// its nesting depth. Returns npos on unbalanced input.
size_t ScanValue(std::string_view s, size_t i, int* max_depth) {
  int depth = 0;
  *max_depth = 0;
  if (i >= s.size()) return std::string_view::npos;
  char c0 = s[i];
  if (c0 != '{' && c0 != '[' && c0 != '"') {
    while (i < s.size() && !isspace(static_cast<unsigned char>(s[i])) && s[i] != '{' && s[i] != '[' &&
           s[i] != '"')
      ++i;
    return i;
  }
  bool in_str = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_str = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_str = true;
    } else if (c == '{' || c == '[') {
      ++depth;
      if (depth > *max_depth) *max_depth = depth;
    } else if (c == '}' || c == ']') {
      --depth;
      if (depth == 0) return i + 1;
      if (depth < 0) return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

Result<Json> ParseChecked(std::string_view text) {
  std::string valid;
  if (!IsValidUTF8(text)) {
    valid = ToValidUTF8(text);
    text = valid;
  }
  // Depth is checked first: the parser recurses and must not meet hostile nesting.
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) break;
    int d;
    size_t end = ScanValue(text, i, &d);
    if (d > depth) depth = d;
    if (end == std::string_view::npos) break;
    i = end;
  }
  if (depth > kMaxJSONDepth) return Fail("json: nesting too deep", Errc::kInvalid);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what(), Errc::kInvalid);
  }
}

}  // namespace

std::string DumpJSON(const Json& j) { return DumpJSON(j, -1); }

std::string DumpJSON(const Json& j, int indent) {
  std::string s;
  try {
    s = j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
  // Outside strings JSON has none of these characters, so a plain replace is exact.
  if (s.find_first_of("<>&\xE2") != std::string::npos) {
    ReplaceAll(s, "<", "\\u003c");
    ReplaceAll(s, ">", "\\u003e");
    ReplaceAll(s, "&", "\\u0026");
    ReplaceAll(s, "\xE2\x80\xA8", "\\u2028");
    ReplaceAll(s, "\xE2\x80\xA9", "\\u2029");
  }
  return s;
}

Result<Json> ParseJSON(std::string_view text) { return ParseChecked(text); }

Result<Json> ParseJSONNoEcho(std::string_view text) {
  auto j = ParseChecked(text);
  if (!j) return Fail("json: invalid or too deeply nested input", Errc::kInvalid);
  return j;
}

Result<std::vector<Json>> ParseJSONSequence(std::string_view text) {
  std::vector<Json> out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) break;
    int d;
    size_t end = ScanValue(text, i, &d);
    if (end == std::string_view::npos) return Fail("json: unexpected end of input", Errc::kInvalid);
    auto v = ParseChecked(text.substr(i, end - i));
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
    i = end;
  }
  return out;
}

std::string GetString(const Json& j, std::string_view key, std::string def) {
  if (!j.is_object()) return def;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

bool GetBool(const Json& j, std::string_view key, bool def) {
  if (!j.is_object()) return def;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

double GetDouble(const Json& j, std::string_view key, double def) {
  if (!j.is_object()) return def;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return def;
  return it->get<double>();
}

int64_t GetInt(const Json& j, std::string_view key, int64_t def) {
  if (!j.is_object()) return def;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return def;
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!(d >= -9.2e18 && d <= 9.2e18)) return def;
    return static_cast<int64_t>(d);
  }
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? def : static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}

bool Has(const Json& j, std::string_view key) { return j.is_object() && j.contains(key); }

namespace {

bool Fits(const Json& v, JsonWant want) {
  switch (want) {
    case JsonWant::kString:
      return v.is_string();
    case JsonWant::kBool:
      return v.is_boolean();
    case JsonWant::kNumber:
      return v.is_number();
    case JsonWant::kInteger:
      return v.is_number_integer();
    case JsonWant::kObject:
      return v.is_object();
    case JsonWant::kArray:
      return v.is_array();
    case JsonWant::kStringList:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
  }
  return false;
}

}  // namespace

std::string_view JsonWantName(JsonWant want) {
  switch (want) {
    case JsonWant::kString:
      return "string";
    case JsonWant::kBool:
      return "bool";
    case JsonWant::kNumber:
      return "number";
    case JsonWant::kInteger:
      return "integer";
    case JsonWant::kObject:
      return "object";
    case JsonWant::kArray:
      return "array";
    case JsonWant::kStringList:
      return "array of strings";
  }
  return "value";
}

Error GoTypeError(const Json& got, std::string_view field, JsonWant want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", got.type_name(), field,
                           JsonWantName(want)),
               Errc::kInvalid);
}

const Json* JsonReader::Find(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

Status JsonReader::Want(const Json* v, std::string_view key, JsonWant want) const {
  if (Fits(*v, want)) return Ok();
  return Fail(type_error_(*v, key, want));
}

Status JsonReader::Check(const Json& v, std::string_view what, JsonWant want) const {
  return Want(&v, what, want);
}

Status JsonReader::Read(const Json& o, std::string_view key, std::string* out) const {
  const Json* v = Find(o, key);
  if (!v) return Ok();
  if (auto st = Want(v, key, JsonWant::kString); !st) return st;
  *out = v->get_ref<const std::string&>();
  return Ok();
}

Status JsonReader::Read(const Json& o, std::string_view key, bool* out) const {
  const Json* v = Find(o, key);
  if (!v) return Ok();
  if (auto st = Want(v, key, JsonWant::kBool); !st) return st;
  *out = v->get<bool>();
  return Ok();
}

Status JsonReader::Read(const Json& o, std::string_view key, double* out) const {
  const Json* v = Find(o, key);
  if (!v) return Ok();
  if (auto st = Want(v, key, JsonWant::kNumber); !st) return st;
  *out = v->get<double>();
  return Ok();
}

Status JsonReader::Read(const Json& o, std::string_view key, int64_t* out) const {
  const Json* v = Find(o, key);
  if (!v) return Ok();
  // An unsigned value above INT64_MAX would wrap to a negative one.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return Fail(type_error_(*v, key, JsonWant::kInteger));
  if (auto st = Want(v, key, JsonWant::kInteger); !st) return st;
  *out = v->get<int64_t>();
  return Ok();
}

Status JsonReader::Read(const Json& o, std::string_view key, uint64_t* out) const {
  const Json* v = Find(o, key);
  if (!v) return Ok();
  if (!v->is_number_unsigned()) return Fail(type_error_(*v, key, JsonWant::kInteger));
  *out = v->get<uint64_t>();
  return Ok();
}

Status JsonReader::Read(const Json& o, std::string_view key, std::vector<std::string>* out) const {
  const Json* v = Find(o, key);
  if (!v) return Ok();
  if (auto st = Want(v, key, JsonWant::kStringList); !st) return st;
  out->clear();
  for (const auto& e : *v) out->push_back(e.get<std::string>());
  return Ok();
}

Result<const Json*> JsonReader::Object(const Json& o, std::string_view key) const {
  const Json* v = Find(o, key);
  if (v) {
    if (auto st = Want(v, key, JsonWant::kObject); !st) return Fail(st.error());
  }
  return v;
}

Result<const Json*> JsonReader::Array(const Json& o, std::string_view key) const {
  const Json* v = Find(o, key);
  if (v) {
    if (auto st = Want(v, key, JsonWant::kArray); !st) return Fail(st.error());
  }
  return v;
}

}  // namespace wm
