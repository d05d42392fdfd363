/*
 * Checks how a model and an engine get onto the device: a signed manifest yields a SHA-256 pin,
 * the pin decides whether downloaded bytes are kept, and a cached engine is checked again before
 * use. The download tests share a fixture whose content is five bytes longer than one range chunk,
 * so a ranged transfer needs a second, short request. Its server answers on a Unix socket in a
 * temporary directory. Failure cases compare the error text and often also what is left on disk.
 * The last test covers the upkeep of the data directory and the licence notices.
 */
#include "eval/provision.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/sha256.h"
#include "fakes/http_server.h"
#include "fakes/signer.h"
#include "testutil.h"

namespace wm::eval {
namespace {

using ::testing::HasSubstr;

// Joins the parts without JSON escaping, so neither argument may hold a quote or backslash. The
// tests sign this exact text, so a signature made over it does not fit a copy with other spacing
// or key order.
std::string Manifest(std::string_view asset, std::string_view sha) {
  return std::string(R"({"sha256": ")") + std::string(sha) +
         R"(", "platform": "linux", "arch": "amd64", "asset": ")" + std::string(asset) + "\"}";
}

TEST(DownloadInfo, ManifestIsVerifiedOverTheBytesReceived) {
  test::Signer key, other;
  const std::string pin(64, 'a');
  // The manifest goes into the body as a raw nested object, while the signature covers its
  // characters as Manifest wrote them. Verification can succeed only if the parser keeps that text
  // as received instead of writing it out anew from parsed values.
  auto info = [&](const std::string& manifest, const std::string& sig) {
    std::string body = R"({"url":"https://dl/m","sha256":"x","expiresAt":5,"modelManifest": )" + manifest +
                       R"(,"modelSig":")" + sig + "\"}";
    auto d = ParseDownloadInfo(body);
    EXPECT_TRUE(d) << body;
    return *d;
  };
  // The manifest holds 64 capital A's and the expected pin 64 small a's, so the returned pin has
  // been brought to lower case.
  const std::string good = Manifest("model", std::string(64, 'A'));
  auto ok = VerifiedModelPin(key.public_pem(), info(good, key.DetachedSig(good)));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, pin);

  // The first row has a good manifest under another key's signature. The other three are signed
  // with the right key, so they pass that check and fail later: on the asset name, on a blank pin,
  // and on an array where an object belongs.
  struct Case {
    std::string manifest, sig, want;
  } cases[] = {
      {good, other.DetachedSig(good),
       "getModelDownload: model manifest: invalid signature (fail-closed, nothing downloaded): "},
      {Manifest("engine", pin), key.DetachedSig(Manifest("engine", pin)),
       "getModelDownload: model manifest: wrong asset (expected \"model\", got \"engine\") — a swapped or "
       "altered manifest, fail-closed"},
      {Manifest("model", " "), key.DetachedSig(Manifest("model", " ")),
       "getModelDownload: model manifest: no pinned SHA-256 (fail-closed, nothing downloaded)"},
      {"[1]", key.DetachedSig("[1]"), "getModelDownload: model manifest: reading the asset: "},
  };
  for (const auto& c : cases) {
    auto r = VerifiedModelPin(key.public_pem(), info(c.manifest, c.sig));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
  }
  DownloadInfo bare;
  EXPECT_THAT(VerifiedModelPin(key.public_pem(), bare).error().message(),
              HasSubstr("no signed modelManifest/modelSig"));
  DownloadInfo no_url = info(good, key.DetachedSig(good));
  no_url.url.clear();
  EXPECT_EQ(VerifiedModelPin(key.public_pem(), no_url).error().message(),
            "getModelDownload: empty model URL");
}

// A file served in ranges over a Unix socket, the way the backend's download location does.
class Download : public ::testing::Test {
 protected:
  Download() {
    content_.resize(kRangeChunk + 5);
    // The i / 4096 term shifts the pattern from block to block: byte 0 is 0, while byte 4096 is
    // 28672 + 1, which is 1 after the cut to eight bits. Without it the content would repeat after
    // 256 bytes and hide more misplaced pieces.
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7 + i / 4096);
    pin_ = Sha256Hex(content_);
  }

  // mode: "ranges", "whole", "no-total"
  test::Handler Serve(std::string mode) {
    // Captures this, so the fixture has to outlive the server that holds the handler.
    return [this, mode](const test::Received& r) {
      if (mode == "whole") return test::Reply{.body = content_};
      std::string range = r.Header("range");  // "bytes=a-b"
      size_t dash = range.find('-');
      size_t a = std::stoull(range.substr(6, dash - 6)), b = std::stoull(range.substr(dash + 1));
      // Both ends of a range are inclusive, hence the + 1. substr stops at the end of the content,
      // so the second request, from 16777216 on, gets 5 bytes. A start at or past the end gives an
      // empty body.
      std::string part = a < content_.size() ? content_.substr(a, b - a + 1) : "";
      test::Reply rep{.status = 206, .body = part};
      // The header carries the total size, from which a client can tell that it has everything. In
      // no-total mode it is left out and the client goes on asking.
      if (mode == "ranges")
        rep.headers.push_back(
            {"Content-Range", fmt::format("bytes {}-{}/{}", a, a + part.size() - 1, content_.size())});
      return rep;
    };
  }

  Status Fetch(test::UnixServer& srv, const std::string& dest, std::string_view pin) {
    http::Options o;
    o.unix_socket = srv.path();
    http::Client client(o);
    return PinnedDownload(Context::Background(), client, "http://dl/model", tokens_, pin, dest, 0640, "model",
                          false);
  }

  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_.path() + "/d"))
      out.push_back(e.path().filename());
    return out;
  }

  test::TempDir dir_;
  std::string content_, pin_;
  TokenFn tokens_ = [](const Context&) -> Result<std::string> { return std::string("tok"); };
};

// The test does not create the directory d, so the download has to make it.
TEST_F(Download, RangesAndWholeReplies) {
  for (auto [mode, requests] : {std::pair{"ranges", 2u}, std::pair{"whole", 1u}}) {
    test::UnixServer srv(dir_ / "dl.sock", Serve(mode));
    std::string dest = dir_ / "d/model.gguf";
    auto done = Fetch(srv, dest, pin_);
    ASSERT_TRUE(done) << mode << ": " << done.error().message();
    EXPECT_EQ(test::ReadFile(dest), content_);
    auto got = srv.received();
    ASSERT_EQ(got.size(), requests) << mode;
    EXPECT_EQ(got[0].Header("range"), "bytes=0-16777215");
    EXPECT_EQ(got[0].Header("authorization"), "Bearer tok");
    if (requests == 2) {
      EXPECT_EQ(got[1].Header("range"), "bytes=16777216-33554431");
    }
    struct stat st {};
    stat(dest.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_THAT(Names(), ::testing::ElementsAre("model.gguf"));
    std::filesystem::remove(dest);
  }
}

TEST_F(Download, FailuresLeaveNothingAndKeepTheOldFile) {
  std::string dest = dir_ / "d/model.gguf";
  test::MkdirAll(dir_ / "d");
  test::WriteFile(dest, "old model");
  // The first row transfers everything and fails at the hash comparison. In no-total the two
  // pieces bring the offset to 16777216 + 5 = 16777221, where the server has nothing more to give.
  // In the last row the server would answer well, and the empty pin alone stops the download.
  struct Case {
    std::string mode, pin, want;
  } cases[] = {
      {"ranges", std::string(64, 'b'),
       "analysis engine: the downloaded model does not match its pin (pinned " + std::string(64, 'b') +
           ", downloaded " + pin_ + ")"},
      {"no-total", pin_, "analysis engine: model download: empty chunk at offset 16777221"},
      {"404", pin_, "analysis engine: model download: http 404"},
      {"ranges", "", "analysis engine: the model has no pinned SHA-256 (nothing unpinned is downloaded)"},
  };
  for (const auto& c : cases) {
    test::UnixServer srv(dir_ / "dl.sock",
                         c.mode == "404"
                             ? [](const test::Received&) { return test::Reply{.status = 404, .body = "no"}; }
                             : Serve(c.mode));
    auto st = Fetch(srv, dest, c.pin);
    ASSERT_FALSE(st) << c.mode;
    EXPECT_EQ(st.error().message(), c.want);
    // This must hold even for the row where a complete model with another hash arrived, so new
    // bytes may not go over dest before their hash is checked.
    EXPECT_EQ(test::ReadFile(dest), "old model");
    EXPECT_THAT(Names(), ::testing::ElementsAre("model.gguf")) << c.mode;
  }
}

TEST_F(Download, PresentModelWithThePinNeedsNoNetwork) {
  std::string dest = dir_ / "d/model.gguf";
  test::MkdirAll(dir_ / "d");
  test::WriteFile(dest, content_);
  std::string upper = pin_;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // Counts the calls for a URL. Zero means that no transfer could have begun.
  int asked = 0;
  URLResolver resolve = [&](const Context&) -> Result<std::string> {
    ++asked;
    return std::string("http://nowhere");
  };
  ASSERT_TRUE(EnsureModel(Context::Background(), http::Client(), resolve, tokens_, upper, dest));
  EXPECT_EQ(asked, 0);
}

TEST_F(Download, EngineRunsOnlyUnderASignedPin) {
  test::Signer key;
  test::UnixServer srv(dir_ / "dl.sock", Serve("ranges"));
  http::Options o;
  o.unix_socket = srv.path();
  http::Client client(o);
  std::string engine = dir_ / "d/engine";
  std::string manifest = Manifest("engine", pin_);
  EngineResolver resolve = [&](const Context&) -> Result<EngineSource> {
    return EngineSource{"http://dl/engine", manifest, key.DetachedSig(manifest)};
  };
  ASSERT_TRUE(EnsureEngine(Context::Background(), client, resolve, tokens_, key.public_pem(), engine));
  struct stat st {};
  stat(engine.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The call gets just the path and the key, so EnsureEngine must have stored the manifest and its
  // signature on disk.
  EXPECT_TRUE(VerifyCachedEngine(engine, key.public_pem())) << "the cached manifest pins the file";

  // A swapped manifest kind, and a foreign key, are refused before any download.
  std::string model_kind = Manifest("model", pin_);
  EngineResolver swapped = [&](const Context&) -> Result<EngineSource> {
    return EngineSource{"http://dl/engine", model_kind, key.DetachedSig(model_kind)};
  };
  // A fresh target path keeps the engine installed above from satisfying the call.
  auto st1 =
      EnsureEngine(Context::Background(), client, swapped, tokens_, key.public_pem(), dir_ / "d/engine2");
  ASSERT_FALSE(st1);
  EXPECT_THAT(st1.error().message(), HasSubstr("analysis engine: engine manifest: wrong asset"));
  test::Signer foreign;
  EXPECT_THAT(VerifyCachedEngine(engine, foreign.public_pem()).error().message(),
              HasSubstr("cached engine manifest: invalid signature"));
  // Changes the file but not the cached manifest, so the signature still verifies and the hash
  // comparison is what fails.
  test::WriteFile(engine, "tampered", 0755);
  EXPECT_EQ(
      VerifyCachedEngine(engine, key.public_pem()).error().message(),
      "analysis engine: the engine on this device does not match its cached pin (fail-closed, nothing run)");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "d/engine2"));
}

TEST(Provision, SweepTraverseAndNotices) {
  test::TempDir dir;
  std::string d = dir / "data";
  test::MkdirAll(d + "/.dl-dir.part");
  test::WriteFile(d + "/.dl-abc.part", "x");
  test::WriteFile(d + "/.dl-abc.partial", "x");
  test::WriteFile(d + "/model.gguf", "x");
  SweepDownloadLeftovers(d);
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(d)) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre(".dl-dir.part", ".dl-abc.partial", "model.gguf"));

  // Starts from 0700 so that the execute bits for group and others have to be added. With 0711
  // other users can pass through to a path they know but cannot list the directory.
  chmod(d.c_str(), 0700);
  ASSERT_TRUE(EnsureTraversableDir(d));
  struct stat st {};
  stat(d.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0711u);

  ASSERT_TRUE(WriteNotices(d + "/bin"));
  std::string text = test::ReadFile(d + "/bin/THIRD_PARTY_LICENSES");
  EXPECT_THAT(text, HasSubstr("llama.cpp"));
  EXPECT_THAT(text, HasSubstr("Qwen3"));
  EXPECT_EQ(text, NoticesText());
  stat((d + "/bin/THIRD_PARTY_LICENSES").c_str(), &st);
  // Putting a new file in the old one's place would change the inode number.
  ino_t ino = st.st_ino;
  ASSERT_TRUE(WriteNotices(d + "/bin"));
  stat((d + "/bin/THIRD_PARTY_LICENSES").c_str(), &st);
  EXPECT_EQ(st.st_ino, ino) << "the same bytes are not written again";
  EXPECT_EQ(WriteNotices("").error().message(), "licenses: leeres Zielverzeichnis");
}

}  // namespace
}  // namespace wm::eval
