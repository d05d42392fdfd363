/*
 * Checks how an engine pin survives encoding and parsing, which owners and modes the loader
 * accepts, how a GGUF header is recognised and how a binary is compared with its pinned hash. One
 * sample pin serves both the round trip and the loader cases, and the tests that touch the disk
 * use a temporary directory. Many refusals are checked by error kind or message text, so changing
 * a code or a wording can break a test here.
 */
#include "eval/enginepin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/fd.h"
#include "core/sha256.h"
#include "testutil.h"

namespace wm::eval {
namespace {

const std::string kSha(64, 'a');

EnginePin Sample() {
  EnginePin p;
  p.engine = {"tavrin-engine", kSha, 10};
  p.model = {"model.gguf", std::string(64, 'b'), 20};
  p.config_model = PinnedFile{"config-model.gguf", std::string(64, 'c'), 30};
  p.variant = "needle-scaled";
  p.installed_at = "2026-12-18T08:00:00Z";
  p.installed_by = "root (sudo by alice)";
  return p;
}

TEST(EnginePin, RoundTripAndRefusals) {
  auto back = ParseEnginePin(EncodeEnginePin(Sample()));
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the two encoded texts needs no equality operator on the pin.
  EXPECT_EQ(EncodeEnginePin(*back), EncodeEnginePin(Sample()));
  ASSERT_TRUE(back->config_model);
  EXPECT_EQ(back->config_model->size, 30);

  // Both fragments are well formed, so a case that joins one of them to a broken part can fail
  // only for that part.
  const std::string model = R"("model":{"file":"model.gguf","sha256":")" + kSha + R"(","size":1})";
  const std::string engine = R"("engine":{"file":"tavrin-engine","sha256":")" + kSha + R"(","size":1})";
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {"{" + engine + "," + model + "}", true},
      // The pin is read trimmed and in lower case.
      {"{" + engine + R"(,"model":{"file":"model.gguf","sha256":" )" + std::string(64, 'A') + R"( "}})", true},
      {"{" + engine + "}", false},
      {"{" + model + "}", false},
      {"{" + engine + R"(,"model":{"file":"../model.gguf","sha256":")" + kSha + R"("}})", false},
      {"{" + engine + R"(,"model":{"file":"..","sha256":")" + kSha + R"("}})", false},
      {"{" + engine + R"(,"model":{"file":"model.gguf","sha256":"abc"}})", false},
      {"{" + engine + R"(,"model":{"file":"model.gguf","sha256":")" + std::string(64, 'g') + R"("}})", false},
      {"{" + engine + "," + model + R"(,"variant":7})", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto p = ParseEnginePin(c.json);
    EXPECT_EQ(p.has_value(), c.ok) << c.json;
    if (!p) {
      EXPECT_TRUE(p.error().Is(Errc::kInvalid)) << p.error().message();
    }
  }
}

// The same test as the on-premises credentials: root's alone, through no link.
TEST(EnginePin, OnlyAFileNobodyButItsOwnerMayTouchIsLoaded) {
  test::TempDir dir;
  const std::string path = dir / kEnginePinFile;
  // A directory without a pin is no error: the outer result succeeds and the inner optional is
  // empty.
  auto none = LoadEnginePin(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;
    bool link;
    bool ok;
  } cases[] = {
      {"0600 by this user", 0600, false, false, true},
      {"0400 by this user", 0400, false, false, true},
      {"group-writable", 0620, false, false, false},
      {"readable by all", 0644, false, false, false},
      {"owned by another user", 0600, true, false, false},
      {"a link to a good file", 0600, false, true, false},
  };
  for (const auto& c : cases) {
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a file away
    // The case before may have left a link or a 0400 file. Removing both names lets the next write
    // create a new file instead of following the old link.
    std::filesystem::remove_all(dir / "target");
    std::filesystem::remove(path);
    const std::string target = c.link ? dir / "target" : path;
    test::WriteFile(target, EncodeEnginePin(Sample()), 0600);
    // The mode is set after writing, so 0400 does not hinder the write and the umask cannot change
    // the bits.
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (c.other_owner) ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    if (c.link) ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    auto p = LoadEnginePin(dir.path());
    EXPECT_EQ(p.has_value() && p->has_value(), c.ok) << c.name;
    // A refusal must be an error. An empty optional would read as if no pin were installed.
    if (!c.ok) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_TRUE(p.error().IsErrno(EPERM)) << c.name << ": " << p.error().message();
    }
  }
}

// The magic is followed by a little-endian 32-bit version: 03 00 00 00 reads as 3, while 00 00 00
// 03 reads as 50331648 and is refused. The explicit length 8 keeps the zero bytes, at which a
// plain C string would end.
TEST(GGUF, MagicAndVersion) {
  test::TempDir dir;
  struct Case {
    std::string head;
    bool ok;
  } cases[] = {
      {std::string("GGUF\x03\x00\x00\x00", 8) + "tensors", true},
      {std::string("GGUF\x02\x00\x00\x00", 8), true},
      {std::string("GGUF\x01\x00\x00\x00", 8), false},
      {std::string("GGUF\x00\x00\x00\x03", 8), false},  // big-endian 3
      {std::string("GGML\x03\x00\x00\x00", 8), false},
      {"GGUF", false},
      {"", false},
      {"#!/bin/sh\necho model\n", false},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "m.gguf";
    test::WriteFile(path, c.head, 0644);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto v = GGUFVersion(fd.get(), path);
    EXPECT_EQ(v.has_value(), c.ok) << testing::PrintToString(c.head);
    if (!v) {
      EXPECT_NE(v.error().message().find(path), std::string::npos) << v.error().message();
    }
  }
}

TEST(EnginePin, EngineHashIsCheckedOnTheFile) {
  test::TempDir dir;
  const std::string engine = dir / "engine";
  test::WriteFile(engine, "#!/bin/sh\n", 0755);
  EXPECT_TRUE(VerifyEngineHash(engine, Sha256Hex("#!/bin/sh\n")));
  // kSha is a well-formed hash of the wrong content, so this reaches the comparison itself.
  auto bad = VerifyEngineHash(engine, kSha);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("does not match its pin"), std::string::npos);
  EXPECT_FALSE(VerifyEngineHash(dir / "missing", kSha));
}

}  // namespace
}  // namespace wm::eval
