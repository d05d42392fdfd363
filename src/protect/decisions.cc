#include "protect/decisions.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <unordered_map>
#include <vector>

#include "core/fd.h"
#include "core/fs.h"
#include "core/timefmt.h"
#include "core/json.h"
#include "core/lines.h"
#include "core/mutex.h"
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

// What a line says when only records of one status matter: an id whose latest state is another
// status (decoded no further than its id and status), or the record, or nothing (a blank line).
struct LineSays {
  std::optional<std::string_view> other_id;
  std::optional<Record> record;
};

Result<LineSays> Classify(std::string_view line, std::string_view status) {
  // Most lines of a large store are closed cases: they only end an id's earlier state.
  if (!status.empty() && line.ends_with('}')) {
    auto st = QuickField(line, R"("status":")");
    auto id = st && *st != status ? QuickField(line, R"("id":")") : std::nullopt;
    if (id) return LineSays{id, std::nullopt};
  }
  auto r = ParseLine(line);
  if (!r) return Fail(r.error());
  return LineSays{std::nullopt, std::move(*r)};
}

// The line that starts at offset: read until its line feed, at most a reader's longest line.
Result<std::string> LineAt(int fd, const std::string& name, int64_t offset) {
  std::string line;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset + static_cast<int64_t>(line.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("decisions: lesen", name, errno));
    const std::string_view got(buf, static_cast<size_t>(n));
    const size_t lf = got.find('\n');
    line.append(got.substr(0, lf));
    if (lf != std::string_view::npos || n == 0) return line;
    if (line.size() > fs::kMaxLine) return Fail("decisions: zeile zu lang in " + name, Errc::kTooLarge);
  }
}

constexpr std::string_view kPending = "pending";

}  // namespace

// The open cases by id, as of the complete lines before at.offset of the file at.file.
struct Store::OpenIndex {
  struct Case {
    std::string path, original_hash;
    int64_t offset = 0;  // of the case's latest line
  };
  Mutex mu;
  fs::LineCursor at WM_GUARDED_BY(mu);
  std::unordered_map<std::string, Case> open WM_GUARDED_BY(mu);

  // Takes in the lines appended since the last call; a file that was replaced, shrunk or removed
  // is read from its start. Returns the descriptor the index now describes (none: no file).
  Result<Fd> Refresh(const std::string& path) WM_REQUIRES(mu) {
    for (int attempt = 0;; ++attempt) {
      Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      if (!fd) {
        if (errno != ENOENT) return Fail(Error::FromErrno("decisions: öffnen", path, errno));
        Reset();
        return Fd();
      }
      if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("decisions: stat", path, errno));
      const fs::FileID id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
      if (id != at.file || st.st_size < at.offset) {
        Reset();
        at.file = id;
      }
      int64_t pos = at.offset;
      auto* cases = &open;  // the lambda runs while mu is held
      auto to = fs::ReadLinesSince(path, at, [&](std::string_view line) -> Status {
        const int64_t line_at = pos;
        pos += static_cast<int64_t>(line.size()) + 1;
        auto says = Classify(line, kPending);
        if (!says) return Fail(says.error());
        if (says->other_id) {
          cases->erase(std::string(*says->other_id));
        } else if (says->record && says->record->Status == kPending) {
          (*cases)[says->record->ID] = Case{says->record->Path, says->record->OriginalHash, line_at};
        } else if (says->record) {
          cases->erase(says->record->ID);
        }
        return Ok();
      });
      if (!to) {
        Reset();
        return Fail(to.error());
      }
      // Replaced between the open and the reading: what was read belongs to another file.
      if (to->file == id && to->offset == pos) {
        at = *to;
        return fd;
      }
      Reset();
      if (attempt > 3) return Fail("decisions: " + path + " ändert sich beim Lesen", Errc::kInvalid);
    }
  }

  void Reset() WM_REQUIRES(mu) {
    open.clear();
    at = {};
  }
};

Store::Store(std::string path, const Clock* clock)
    : path_(std::move(path)), clock_(clock), open_(std::make_shared<OpenIndex>()) {}

Result<std::map<std::string, Record>> Store::Latest(const std::function<bool(const Record&)>& keep,
                                                    std::string_view status) const {
  std::map<std::string, Record> out;
  auto s = fs::ForEachLine(path_, [&](std::string_view line) -> Status {
    auto says = Classify(line, status);
    if (!says) return Fail(says.error());
    if (says->other_id) {
      if (auto it = out.find(std::string(*says->other_id)); it != out.end()) out.erase(it);
      return Ok();
    }
    if (!says->record) return Ok();
    Record& r = *says->record;
    if (!keep || keep(r)) {
      out.insert_or_assign(r.ID, std::move(r));
    } else {
      out.erase(r.ID);
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<bool> Store::HasOpen(const std::string& path, const std::string& original_hash) const {
  MutexLock l(open_->mu);
  if (auto fd = open_->Refresh(path_); !fd) return Fail(fd.error());
  for (const auto& [id, c] : open_->open)
    if (c.path == path && c.original_hash == original_hash) return true;
  return false;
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

std::string Store::NewID() { return RandomHex(16); }

Result<Record> Store::CreateWithMeta(const std::string& path, const std::string& original_hash,
                                     const std::string& reason, std::optional<double> danger,
                                     const RecordMeta& meta, const std::string& id) const {
  {
    MutexLock l(open_->mu);
    auto fd = open_->Refresh(path_);
    if (!fd) return Fail(fd.error());
    // By id, as a full reading would find them.
    std::map<std::string, int64_t> of_path;
    for (const auto& [id, c] : open_->open)
      if (c.path == path) of_path.emplace(id, c.offset);
    for (const auto& [id, offset] : of_path) {
      auto line = LineAt(fd->get(), path_, offset);
      if (!line) return Fail(line.error());
      auto rec = ParseLine(*line);
      if (!rec) return Fail(rec.error());
      if (!*rec || (*rec)->ID != id) return Fail("decisions: index verweist neben den Fall " + id, Errc::kInvalid);
      Record sup = std::move(**rec);
      sup.Status = "superseded";
      if (auto s = Append(sup); !s) return Fail(s.error());
    }
  }
  Record r;
  r.ID = id.empty() ? NewID() : id;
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
