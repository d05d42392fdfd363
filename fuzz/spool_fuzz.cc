// The notification spool through ReadSpool. The first two bytes say where the file is cut: reading
// the cut file and then, from the offset returned, the whole file must give exactly the events of
// one read of the whole file, as the desktop notifier tailing a growing spool sees them.
#include "fuzz.h"
#include "telemetry/notify.h"

namespace {

using wm::notify::Event;

bool Same(const Event& a, const Event& b) {
  return a.Ts == b.Ts && a.Action == b.Action && a.Path == b.Path && a.Reason == b.Reason &&
         a.Danger == b.Danger && a.CaseID == b.CaseID && a.Contact == b.Contact;
}

bool SameEvents(const std::vector<Event>& a, const std::vector<Event>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!Same(a[i], b[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::string path = wm::fuzz::ScratchDir() + "/notify.spool";
  std::string_view file = wm::fuzz::Input(data + 2, size - 2);
  size_t cut = (static_cast<size_t>(data[0]) << 8 | data[1]) % (file.size() + 1);

  wm::fuzz::PutFile(path, file);
  auto whole = wm::notify::ReadSpool(path, 0);
  wm::fuzz::Check(whole.has_value(), "a spool file reads");
  wm::fuzz::Check(whole->offset >= 0 && static_cast<size_t>(whole->offset) <= file.size(), "offset in file");
  wm::fuzz::Check(whole->offset == 0 || file[whole->offset - 1] == '\n', "offset just past a line feed");
  for (const auto& e : whole->events) {
    auto again = wm::notify::ParseEvent(wm::notify::EventJSON(e));
    wm::fuzz::Check(again && Same(e, *again), "event survives a round trip");
  }

  wm::fuzz::PutFile(path, file.substr(0, cut));
  auto first = wm::notify::ReadSpool(path, 0);
  wm::fuzz::Check(first.has_value(), "a cut spool file reads");
  wm::fuzz::PutFile(path, file);
  auto rest = wm::notify::ReadSpool(path, first->offset);
  wm::fuzz::Check(rest.has_value(), "the rest reads");
  auto events = std::move(first->events);
  for (auto& e : rest->events) events.push_back(std::move(e));
  wm::fuzz::Check(rest->offset == whole->offset && SameEvents(events, whole->events),
                  "two reads of a growing spool see what one read sees");
  return 0;
}
