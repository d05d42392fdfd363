#include "protect/decisions.h"

#include <string.h>

#include <optional>
#include <unordered_map>
#include <vector>

#include "core/fs.h"
#include "core/gofmt.h"
#include "core/json.h"
#include "core/lines.h"
#include "core/random.h"

namespace wm::decisions {
namespace {

Json ToJson(const Record& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["ts"] = r.Ts;
  j["path"] = r.Path;
  j["originalHash"] = r.OriginalHash;
  j["reason"] = r.Reason;
  if (r.Danger) j["danger"] = *r.Danger;
  j["redactedDiff"] = r.RedactedDiff;
  j["status"] = r.Status;
  j["uploaded"] = r.Uploaded;
  j["acked"] = r.Acked;
  if (!r.ThreatLevel.empty()) j["threatLevel"] = r.ThreatLevel;
  if (!r.Category.empty()) j["category"] = r.Category;
  if (r.Grounded) j["grounded"] = *r.Grounded;
  if (!r.EvidenceHash.empty()) j["evidenceHash"] = r.EvidenceHash;
  if (r.EvidenceLen != 0) j["evidenceLen"] = r.EvidenceLen;
  if (!r.ModelVariant.empty()) j["modelVariant"] = r.ModelVariant;
  if (r.ChunkIndex != 0) j["chunkIndex"] = r.ChunkIndex;
  if (r.ChunkCount != 0) j["chunkCount"] = r.ChunkCount;
  if (r.Flagged) j["flagged"] = true;
  if (!r.Reasoning.empty()) j["reasoning"] = r.Reasoning;
  return j;
}

Result<Record> FromJson(const Json& j) {
  if (!j.is_object()) return Fail("decisions: record is not an object", Errc::kInvalid);
  Record r;
  r.ID = GetString(j, "id");
  r.Ts = GetString(j, "ts");
  r.Path = GetString(j, "path");
  r.OriginalHash = GetString(j, "originalHash");
  r.Reason = GetString(j, "reason");
  if (Has(j, "danger") && j["danger"].is_number()) r.Danger = j["danger"].get<double>();
  r.RedactedDiff = GetString(j, "redactedDiff");
  r.Status = GetString(j, "status");
  r.Uploaded = GetBool(j, "uploaded");
  r.Acked = GetBool(j, "acked");
  r.ThreatLevel = GetString(j, "threatLevel");
  r.Category = GetString(j, "category");
  if (Has(j, "grounded") && j["grounded"].is_boolean()) r.Grounded = j["grounded"].get<bool>();
  r.EvidenceHash = GetString(j, "evidenceHash");
  r.EvidenceLen = GetInt(j, "evidenceLen");
  r.ModelVariant = GetString(j, "modelVariant");
  r.ChunkIndex = static_cast<int>(GetInt(j, "chunkIndex"));
  r.ChunkCount = static_cast<int>(GetInt(j, "chunkCount"));
  r.Flagged = GetBool(j, "flagged");
  r.Reasoning = GetString(j, "reasoning");
  return r;
}

}  // namespace

std::string RecordJSON(const Record& r) { return DumpJSON(ToJson(r)); }

namespace {

// One line of the file; an empty line is no record.
Result<std::optional<Record>> ParseLine(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::optional<Record>();
  auto j = ParseJSON(line);
  if (!j) return Fail(Error::Wrap("decisions", j.error()));
  auto r = FromJson(*j);
  if (!r) return Fail(r.error());
  return std::optional<Record>(std::move(*r));
}

// The top-level string value of key in a line as this store writes it ("key":"value" without
// escapes), or nothing when the line has another form. Inside a JSON string every quote is
// escaped, so the pattern cannot match there.
// memmem, not string_view::find: JSON is full of quotes, on each of which find stops to compare.
size_t Find(std::string_view hay, std::string_view pat, size_t from = 0) {
  if (from > hay.size()) return std::string_view::npos;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, pat.data(), pat.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

// pat is the member's name with its quotes, its colon and the value's opening quote.
std::optional<std::string_view> QuickField(std::string_view line, std::string_view pat) {
  size_t at = Find(line, pat);
  if (at == std::string_view::npos || Find(line, pat, at + 1) != std::string_view::npos) return std::nullopt;
  line.remove_prefix(at + pat.size());
  size_t end = line.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view v = line.substr(0, end);
  if (v.find('\\') != std::string_view::npos) return std::nullopt;
  return v;
}

}  // namespace

Result<std::map<std::string, Record>> Store::Latest(const std::function<bool(const Record&)>& keep,
                                                    std::string_view status) const {
  std::map<std::string, Record> out;
  auto s = fs::ForEachLine(path_, [&](std::string_view line) -> Status {
    // Most lines of a large store are closed cases: they only end an id's earlier state.
    if (!status.empty() && line.ends_with('}')) {
      auto st = QuickField(line, R"("status":")");
      auto id = st && *st != status ? QuickField(line, R"("id":")") : std::nullopt;
      if (id) {
        if (auto it = out.find(std::string(*id)); it != out.end()) out.erase(it);
        return Ok();
      }
    }
    auto r = ParseLine(line);
    if (!r) return Fail(r.error());
    if (!*r) return Ok();
    if (!keep || keep(**r)) {
      out.insert_or_assign((*r)->ID, std::move(**r));
    } else {
      out.erase((*r)->ID);
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

Status Store::Compact() const {
  return fs::RewriteLocked(path_, 0600, [this](int fd) -> Result<std::optional<std::string>> {
    // Read through the locked descriptor: the path may already name a newer file.
    std::vector<std::optional<Record>> order;    // by the position of each id's latest line
    std::unordered_map<std::string, size_t> at;  // id -> its slot in order
    bool drops = false;  // a line or a superseded case's text to drop: else nothing is rewritten
    auto s = fs::ForEachLineOf(fd, path_, [&](std::string_view line) -> Status {
      auto r = ParseLine(line);
      if (!r) return Fail(r.error());
      if (!*r) return Ok();
      Record rec = std::move(**r);
      if (rec.Status == "superseded" && (!rec.RedactedDiff.empty() || !rec.Reasoning.empty())) {
        // Nobody settles it: what it held is no longer needed.
        rec.RedactedDiff.clear();
        rec.Reasoning.clear();
        drops = true;
      }
      if (auto it = at.find(rec.ID); it != at.end()) {
        order[it->second].reset();
        drops = true;
      }
      at[rec.ID] = order.size();
      order.emplace_back(std::move(rec));
      return Ok();
    });
    if (!s) return Fail(Error::Wrap("decisions: compact", s.error()));
    if (!drops) return std::optional<std::string>();
    std::string out;
    for (const auto& r : order) {
      if (!r) continue;
      out += RecordJSON(*r);
      out += '\n';
    }
    return std::optional<std::string>(std::move(out));
  });
}

Status Store::Append(const Record& r) const {
  std::string line = RecordJSON(r);
  line += '\n';
  return fs::AppendLine(path_, line, 0600);
}

Result<Record> Store::CreateWithMeta(const std::string& path, const std::string& original_hash,
                                     const std::string& reason, std::optional<double> danger,
                                     const RecordMeta& meta) const {
  auto open = Latest([&path](const Record& r) { return r.Path == path && r.Status == "pending"; }, "pending");
  if (!open) return Fail(open.error());
  for (auto& [id, rec] : *open) {
    Record sup = rec;
    sup.Status = "superseded";
    if (auto s = Append(sup); !s) return Fail(s.error());
  }
  Record r;
  r.ID = RandomHex(16);
  r.Ts = FormatRFC3339UTC(clock_->Now());
  r.Path = path;
  r.OriginalHash = original_hash;
  r.Reason = reason;
  r.Danger = danger;
  static_cast<RecordMeta&>(r) = meta;
  r.Status = "pending";
  if (auto s = Append(r); !s) return Fail(s.error());
  return r;
}

Status Store::Update(const std::string& id, const std::function<void(Record&)>& change) const {
  auto one = Latest([&id](const Record& r) { return r.ID == id; });
  if (!one) return Fail(one.error());
  auto it = one->find(id);
  if (it == one->end()) return Fail("decision " + id + " unbekannt");
  Record copy = it->second;
  change(copy);
  return Append(copy);
}

}  // namespace wm::decisions
