#pragma once
// Helpers shared by the fuzz targets (each target is its own executable).

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"

namespace wm::fuzz {

inline std::string_view Input(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first n-1 NUL bytes into n parts; missing parts are empty. Seeds stay
// readable: printf 'old\0new'.
inline std::vector<std::string_view> Split(std::string_view in, size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    size_t nul = in.find('\0');
    if (nul == in.npos) break;
    parts.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  parts.push_back(in);
  parts.resize(n);
  return parts;
}

// A property the code under test promised and broke: reported like a crash.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  abort();
}

// A private directory for the process, removed when it exits normally.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string d = std::string(base && *base ? base : "/tmp") + "/wm-fuzz-XXXXXX";
    Check(mkdtemp(d.data()) != nullptr, "mkdtemp");
    static struct Remover {
      std::string dir;
      ~Remover() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } remover{d};
    return d;
  }();
  return dir;
}

// Replaces the file at path with the input bytes, for readers that only take a file.
inline void PutFile(const std::string& path, std::string_view bytes) {
  Check(fs::WriteFile(path, bytes, 0600).has_value(), "write scratch file");
}

}  // namespace wm::fuzz
