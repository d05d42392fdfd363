#include "daemon/product.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/log.h"
#include "testutil.h"

namespace wm::product {
namespace {

using env::Dirs;

TEST(BackendURL, AcceptsHttpsAndLocalOnly) {
  log::SetStderr(false);
  std::vector<std::string> lines;
  int sink = log::AddSink([&](std::string_view l) { lines.emplace_back(l); });
  struct {
    const char* val;
    bool used;
  } cases[] = {
      {"https://backend.example", true},         {"http://localhost:8080", true},
      {"http://127.0.0.1:9000/api", true},       {"http://localhost", true},
      {"http://backend.example", false},         {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example/", false}, {"ftp://x", false},
  };
  for (auto& c : cases) {
    setenv("WYVERNMOAT_BACKEND_URL", c.val, 1);
    lines.clear();
    std::string got = BackendBaseURL();
    if (c.used) {
      EXPECT_EQ(got, c.val);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(got, DefaultBackendURL()) << c.val;
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(std::string("WYVERNMOAT_BACKEND_URL ignoriert (kein https/localhost): \"") +
                              c.val + "\" — Default wird verwendet"),
                std::string::npos);
    }
  }
  setenv("WYVERNMOAT_BACKEND_URL", "", 1);
  EXPECT_EQ(BackendBaseURL(), DefaultBackendURL());
  unsetenv("WYVERNMOAT_BACKEND_URL");
  log::RemoveSink(sink);
  log::SetStderr(true);
}

TEST(EnginePath, EmptyCountsAsUnset) {
  Dirs d{"/data", "/etc/x"};
  setenv("WYVERNMOAT_ENGINE_PATH", "", 1);
  EXPECT_EQ(EnginePath(d), "/data/tavrin-engine");
  setenv("WYVERNMOAT_ENGINE_PATH", "/opt/engine", 1);
  EXPECT_EQ(EnginePath(d), "/opt/engine");
  unsetenv("WYVERNMOAT_ENGINE_PATH");
}

}  // namespace
}  // namespace wm::product
