#include "protect/domain.h"

#include "protect/domain_json.h"

namespace wm {

const char* ActionString(Action a) {
  switch (a) {
    case Action::kAllow:
      return "allow";
    case Action::kRevert:
      return "revert";
    case Action::kQuarantineReversible:
      return "quarantine_reversible";
  }
  return "unknown";
}

int Protectiveness(Action a) {
  switch (a) {
    case Action::kQuarantineReversible:
      return 1;
    case Action::kRevert:
      return 2;
    default:
      return 0;
  }
}

double ResolveDangerSafe(const Thresholds& t) { return t.DangerSafe > 0 ? t.DangerSafe : 0.3; }
double ResolveEvidenceBlockHigh(const Thresholds& t) {
  return t.EvidenceBlockHigh > 0 ? t.EvidenceBlockHigh : 0.85;
}

const char* DangerBand(double d) {
  if (d <= 0.15) return "0-15";
  if (d <= 0.60) return "16-60";
  if (d <= 0.84) return "61-84";
  return "85-99";
}

Json ToJson(const Evaluation& e) {
  Json j = Json::object();
  j["danger"] = e.Danger;
  j["reasoning"] = e.Reasoning;
  if (!e.Category.empty()) j["category"] = e.Category;
  if (e.Degraded) j["degraded"] = true;
  if (e.Evidence) j["evidence"] = Json{{"quote", e.Evidence->Quote}, {"grounded", e.Evidence->Grounded}};
  if (e.Malformed) j["malformed"] = true;
  if (!e.ReasonCode.empty()) j["reasonCode"] = e.ReasonCode;
  if (e.EvidenceCapable) j["evidenceCapable"] = true;
  if (!e.ModelVariant.empty()) j["modelVariant"] = e.ModelVariant;
  if (e.ChunkIndex != 0) j["chunkIndex"] = e.ChunkIndex;
  if (e.ChunkCount != 0) j["chunkCount"] = e.ChunkCount;
  return j;
}

Evaluation EvaluationFromJson(const Json& j) {
  Evaluation e;
  e.Danger = GetDouble(j, "danger");
  e.Reasoning = GetString(j, "reasoning");
  e.Category = GetString(j, "category");
  e.Degraded = GetBool(j, "degraded");
  if (Has(j, "evidence") && j["evidence"].is_object()) {
    const Json& ev = j["evidence"];
    e.Evidence = EvidenceSpan{GetString(ev, "quote"), GetBool(ev, "grounded")};
  }
  e.Malformed = GetBool(j, "malformed");
  e.ReasonCode = GetString(j, "reasonCode");
  e.EvidenceCapable = GetBool(j, "evidenceCapable");
  e.ModelVariant = GetString(j, "modelVariant");
  e.ChunkIndex = static_cast<int>(GetInt(j, "chunkIndex"));
  e.ChunkCount = static_cast<int>(GetInt(j, "chunkCount"));
  return e;
}

std::string EvaluationToJSON(const Evaluation& e) { return DumpJSON(ToJson(e)); }

}  // namespace wm
