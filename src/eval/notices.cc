// The open-source notices, generated at build time from the licence texts on the build machine.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "core/fs.h"
#include "core/quote.h"
#include "eval/provision.h"

namespace wm::eval {
namespace {
const unsigned char kNotices[] = {
#include "notices.inc"
};
}  // namespace

const std::string& NoticesText() {
  // Built once, on the first call. The length comes from the array, so the bytes need no
  // terminating zero.
  static const std::string text(reinterpret_cast<const char*>(kNotices), sizeof kNotices);
  return text;
}

Status WriteNotices(const std::string& dir) {
  if (dir.empty()) return Fail("licenses: leeres Zielverzeichnis", Errc::kInvalid);
  if (auto st = fs::MkdirAll(dir, 0755); !st)
    return Fail(Error::Wrap("licenses: zielverzeichnis", st.error()));
  const std::string path = fs::Join(dir, "THIRD_PARTY_LICENSES");
  // An identical file is left untouched. The limit of one byte more than the text is enough to
  // tell a longer file from an equal one; a file that cannot be read counts as outdated and is
  // written anew.
  if (auto have = fs::ReadFile(path, NoticesText().size() + 1); have && *have == NoticesText()) return Ok();
  if (auto st = fs::AtomicWrite(path, NoticesText(), 0644); !st)
    return Fail(Error::Wrap(fmt::format("licenses: schreiben {}", Quote(path)), st.error()));
  return Ok();
}

}  // namespace wm::eval
