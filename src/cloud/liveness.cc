/*
 * Keeps the JSON marker that shows when this version started and when it last beat: Writer takes
 * over the stored start time once, at construction, and each Beat then rewrites the whole file
 * from memory.
 */
#include "cloud/liveness.h"

#include "core/fs.h"
#include "core/timefmt.h"
#include "core/json.h"

namespace wm::liveness {

Result<Marker> Load(const std::string& path) {
  auto data = fs::ReadFile(path, 1 << 20);
  if (!data) {
    if (data.error().IsNotFound()) return Marker{};
    return Fail(data.error());
  }
  auto j = ParseJSONNoEcho(*data);
  if (!j) return Fail(Error::Wrap("liveness: decode", j.error()));
  Marker m;
  JsonReader r;
  Status st = r.Check(*j, "marker", JsonWant::kObject);
  if (st) st = r.Read(*j, "version", &m.Version);
  if (st) st = r.Read(*j, "updatedAt", &m.UpdatedAt);
  if (st) st = r.Read(*j, "heartbeat", &m.Heartbeat);
  if (st) st = r.Read(*j, "unhealthy", &m.Unhealthy);
  if (st) st = r.Read(*j, "evaluator", &m.Evaluator);
  if (!st) return Fail(Error::Wrap("liveness: decode", st.error()));
  return m;
}

Writer::Writer(std::string path, std::string version, std::chrono::system_clock::time_point now)
    : path_(std::move(path)), version_(std::move(version)) {
  auto m = Load(path_);
  // A restart of the same version keeps its first start time. Another version, an empty time or a
  // marker that Load could not read starts again from now, so a damaged file does not stop the
  // writer.
  if (m && m->Version == version_ && !m->UpdatedAt.empty())
    updated_at_ = m->UpdatedAt;
  else
    updated_at_ = FormatRFC3339UTC(now);
}

Status Writer::Beat(std::chrono::system_clock::time_point now) const {
  Json o = Json::object();
  o["version"] = version_;
  o["updatedAt"] = updated_at_;
  o["heartbeat"] = FormatRFC3339UTC(now);
  if (!evaluator_.empty()) o["evaluator"] = evaluator_;
  return fs::AtomicWriteVia(path_, path_ + ".tmp", DumpJSON(o, 2), 0644);
}

}  // namespace wm::liveness
