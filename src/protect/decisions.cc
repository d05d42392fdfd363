#include "protect/decisions.h"

#include "core/fs.h"
#include "core/gofmt.h"
#include "core/json.h"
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

Result<std::map<std::string, Record>> Store::All() const {
  std::map<std::string, Record> out;
  auto data = fs::ReadFile(path_, size_t{1} << 30);
  if (!data) {
    if (data.error().IsNotFound()) return out;
    return Fail(data.error());
  }
  auto vals = ParseJSONSequence(*data);
  if (!vals) return Fail(Error::Wrap("decisions", vals.error()));
  for (const auto& j : *vals) {
    auto r = FromJson(j);
    if (!r) return Fail(r.error());
    out[r->ID] = std::move(*r);
  }
  return out;
}

Status Store::Append(const Record& r) const {
  std::string line = RecordJSON(r);
  line += '\n';
  return fs::AppendLine(path_, line, 0600);
}

Result<Record> Store::CreateWithMeta(const std::string& path, const std::string& original_hash,
                                     const std::string& reason, std::optional<double> danger,
                                     const RecordMeta& meta) const {
  auto all = All();
  if (!all) return Fail(all.error());
  for (auto& [id, rec] : *all) {
    if (rec.Path != path || rec.Status != "pending") continue;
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
  auto all = All();
  if (!all) return Fail(all.error());
  auto it = all->find(id);
  if (it == all->end()) return Fail("decision " + id + " unbekannt");
  Record copy = it->second;
  change(copy);
  return Append(copy);
}

}  // namespace wm::decisions
