// "decisions.jsonl" through decisions::Store::All; every record read must survive being written and
// read again.
#include "fuzz.h"
#include "protect/decisions.h"

namespace {

using wm::decisions::Record;

// Loads the input as a record file, writes the records out to a second file and loads that too.
// Both loads go through Store::All, so the reader is checked against the output of RecordJSON.
// Same then compares the records pairwise, field by field.
bool Same(const Record& a, const Record& b) {
  return a.ID == b.ID && a.Ts == b.Ts && a.Path == b.Path && a.OriginalHash == b.OriginalHash &&
         a.Reason == b.Reason && a.Danger == b.Danger && a.Status == b.Status && a.Uploaded == b.Uploaded &&
         a.Acked == b.Acked && a.RedactedDiff == b.RedactedDiff && a.ThreatLevel == b.ThreatLevel &&
         a.Category == b.Category && a.Grounded == b.Grounded && a.EvidenceHash == b.EvidenceHash &&
         a.EvidenceLen == b.EvidenceLen && a.ModelVariant == b.ModelVariant && a.ChunkIndex == b.ChunkIndex &&
         a.ChunkCount == b.ChunkCount;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = wm::fuzz::ScratchDir() + "/decisions.jsonl";
  static const std::string again_path = wm::fuzz::ScratchDir() + "/again.jsonl";
  wm::fuzz::PutFile(path, wm::fuzz::Input(data, size));
  auto all = wm::decisions::Store(path).All();
  // A file the store refuses is a valid outcome; only what it did read is held to the round trip.
  if (!all) return 0;
  std::string lines;
  for (const auto& [id, r] : *all) {
    wm::fuzz::Check(id == r.ID, "records are keyed by their id");
    lines += wm::decisions::RecordJSON(r) + "\n";
  }
  wm::fuzz::PutFile(again_path, lines);
  auto again = wm::decisions::Store(again_path).All();
  // Equal sizes show that no record was lost, split or merged on the way; with no records the
  // empty file must read back as an empty set.
  wm::fuzz::Check(again.has_value() && again->size() == all->size(), "written records read back");
  for (const auto& [id, r] : *all) {
    // The end test comes first, so a missing id fails the check instead of being dereferenced.
    auto it = again->find(id);
    wm::fuzz::Check(it != again->end() && Same(r, it->second), "record survives a round trip");
  }
  return 0;
}
