/*
 * Pins how the daemon settles on its backend address and engine path. BackendBaseURL looks at the
 * environment variable first, then at the address stored on disk, and then falls back to the build
 * default, passing over an address its rules refuse. The environment and the log sinks belong to
 * the whole process, so the tests undo their changes at the end.
 */
#include "daemon/product.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/log.h"
#include "testutil.h"

namespace wm::product {
namespace {

using env::Dirs;

TEST(BackendURL, AcceptsHttpsAndLocalOnly) {
  test::TempDir dir;
  const Dirs dirs{dir.path(), dir.path()};
  log::SetStderr(false);
  std::vector<std::string> lines;
  int sink = log::AddSink([&](std::string_view l) { lines.emplace_back(l); });
  // Plain http passes only if the whole host is localhost or 127.0.0.1. The names that merely
  // begin that way show that comparing a prefix would not do.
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
    std::string got = BackendBaseURL(dirs);
    if (c.used) {
      EXPECT_EQ(got, c.val);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(got, DefaultBackendURL()) << c.val;
      // A refused value must be reported exactly once, with the value in the message; an accepted
      // one logs nothing.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(std::string("WYVERNMOAT_BACKEND_URL ignoriert (kein https/localhost): \"") +
                              c.val + "\" — Default wird verwendet"),
                std::string::npos);
    }
  }
  setenv("WYVERNMOAT_BACKEND_URL", "", 1);
  EXPECT_EQ(BackendBaseURL(dirs), DefaultBackendURL());
  unsetenv("WYVERNMOAT_BACKEND_URL");
  // The sink holds a reference to lines and has to be removed before lines goes out of scope.
  log::RemoveSink(sink);
  log::SetStderr(true);
}

// Without a build default the device has no server until its enrolment stores one; the variable
// wins over the stored address, and a stored address the rules refuse is not used.
TEST(BackendURL, StoredServerUnlessTheVariableNamesOne) {
  // An assertion that ends the test, because the empty results expected below are this default.
  ASSERT_EQ(DefaultBackendURL(), "") << "a test build names no server of its own";
  test::TempDir dir;
  const Dirs dirs{dir.path(), dir.path()};
  unsetenv("WYVERNMOAT_BACKEND_URL");
  EXPECT_EQ(BackendBaseURL(dirs), "");
  // The line feed at the end of the stored file must not become part of the address.
  test::WriteFile(StoredServerPath(dirs), "https://wm.example.org\n", 0600);
  EXPECT_EQ(BackendBaseURL(dirs), "https://wm.example.org");
  setenv("WYVERNMOAT_BACKEND_URL", "http://127.0.0.1:9", 1);
  EXPECT_EQ(BackendBaseURL(dirs), "http://127.0.0.1:9");
  unsetenv("WYVERNMOAT_BACKEND_URL");
  test::WriteFile(StoredServerPath(dirs), "http://wm.example.org", 0600);
  EXPECT_EQ(BackendBaseURL(dirs), "");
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
