/*
 * Turns environment variables into canonical directory paths and keeps a two-valued device mode in
 * a small file. ResolveDirs reads the variables, fills in defaults and canonicalizes both results.
 * The mode is normalized on the way to disk and again on the way back, so callers see only
 * "private" or "cloud", whatever the file holds.
 */
#include "core/env.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>

#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"

namespace wm::env {

std::string Getenv(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string CanonicalDir(const std::string& path) {
  if (path.empty()) return path;
  std::string abs = path;
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    abs = fs::Join(cwd, abs);
  } else {
    abs = fs::Clean(abs);
  }
  std::string head = abs;
  std::string suffix;
  // Each turn moves one trailing element from head to suffix until realpath succeeds. With /a/link
  // present and /a/link/x/y missing, suffix grows to "y", then "x/y", and is joined to the
  // resolved /a/link.
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf)) {
      return suffix.empty() ? std::string(buf) : fs::Join(buf, suffix);
    }
    std::string parent = fs::Dir(head);
    if (parent == head) return abs;
    std::string base = fs::Base(head);
    suffix = suffix.empty() ? base : base + "/" + suffix;
    head = parent;
  }
}

Dirs ResolveDirs() {
  std::string d = Getenv("WYVERNMOAT_DATA_DIR");
  std::string c = Getenv("WYVERNMOAT_CONFIG_DIR");
  if (d.empty()) d = "/var/lib/wyvernmoat";
  if (c.empty()) c = "/etc/wyvernmoat";
  return {CanonicalDir(d), CanonicalDir(c)};
}

std::string NormalizeDeviceMode(std::string_view text) {
  text = TrimSpace(text);
  if (text.size() == 7) {
    std::string lower;
    for (char ch : text) lower += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (lower == "private") return "private";
  }
  return "cloud";
}

Status PersistDeviceMode(const std::string& dir, std::string_view mode) {
  return fs::WriteFile(fs::Join(dir, "devicemode"), NormalizeDeviceMode(mode), 0600);
}

std::string LoadDeviceMode(const std::string& dir) {
  auto r = fs::ReadFile(fs::Join(dir, "devicemode"), 4096);
  // A missing, unreadable or over-long file counts as the default mode, not as an error.
  if (!r) return "cloud";
  return NormalizeDeviceMode(*r);
}

}  // namespace wm::env
