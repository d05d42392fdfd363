#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace wm {

// SHA-256 as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);
// Raw 32-byte digest.
std::string Sha256Raw(std::string_view data);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  void Update(std::string_view data);
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wm
