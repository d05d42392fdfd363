/*
 * Checks where the agent registry comes from: the backend client first, then the cache file of the
 * last good reply, then the built-in list. The source tests swap the reply of a fake client
 * between fetches and look at both the returned registry and the file on disk. The last test
 * covers the JSON form that the cache depends on, along with overrides and found directories.
 */
#include "discovery/source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/json.h"
#include "discovery/registry_json.h"
#include "testutil.h"

namespace wm::discovery {
namespace {

class FakeClient : public RegistryClient {
 public:
  // The fake fails until a test sets a reply, so an untouched client stands for an unreachable
  // backend.
  Result<Registry> reply = Fail("backend: unreachable");
  int calls = 0;
  Result<Registry> GetRegistry(const Context&) override {
    ++calls;
    return reply;
  }
};

Registry OneAgent(std::string id, int64_t version = 7) {
  Registry r;
  r.Version = version;
  Agent a;
  a.ID = std::move(id);
  // The characters <, > and & are there to show how the cache file escapes them.
  a.Label = "Tool <x> & y";
  a.Paths.Linux = {".tool"};
  a.MarkerFiles = {"tool.cfg"};
  a.MemoryGlobs = {"**/*.md"};
  r.Agents.push_back(a);
  return r;
}

class SourceTest : public ::testing::Test {
 protected:
  std::string cache() const { return dir_ / kRegistryCacheFile; }
  test::TempDir dir_;
  FakeClient client_;
  Context ctx_ = Context::Background();
};

TEST_F(SourceTest, FetchWritesTheCacheAndFallsBackToIt) {
  Source src(&client_, cache());
  // Nothing fetched yet, no cache: the built-in registry.
  EXPECT_EQ(src.Fetch(ctx_).Agents.size(), Default().Agents.size());
  // The built-in fallback is not written to the cache; only a fetched registry is.
  EXPECT_FALSE(std::filesystem::exists(cache()));

  client_.reply = OneAgent("tool");
  Registry got = src.Fetch(ctx_);
  ASSERT_EQ(got.Agents.size(), 1u);
  EXPECT_EQ(got.Agents[0].MarkerFiles, std::vector<std::string>{"tool.cfg"});
  // The text is compared byte for byte, so key order counts too. Empty darwin and windows lists
  // are written as [], while the unset ScopeGlobs leaves no key.
  EXPECT_EQ(
      test::ReadFile(cache()),
      R"({"version":7,"agents":[{"id":"tool","label":"Tool \u003cx\u003e \u0026 y","paths":{"linux":[".tool"],)"
      R"("darwin":[],"windows":[]},"markerFiles":["tool.cfg"],"memoryGlobs":["**/*.md"]}]})");
  struct stat st {};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failed or empty reply keeps the cache and serves it.
  for (auto reply : {Result<Registry>(Fail("backend: 503")), Result<Registry>(Registry{9, {}})}) {
    client_.reply = reply;
    Registry r = src.Fetch(ctx_);
    ASSERT_EQ(r.Agents.size(), 1u);
    EXPECT_EQ(r.Agents[0].ID, "tool");
    // Version 7 instead of 9 shows that the reply without agents was not taken over.
    EXPECT_EQ(r.Version, 7);
  }
  // A new source without a client has nothing in memory, so this answer can only come from the
  // file.
  EXPECT_EQ(Source(nullptr, cache()).Cached().Agents[0].ID, "tool");
}

TEST_F(SourceTest, UnusableCacheMeansTheBuiltInRegistry) {
  Source src(nullptr, cache());
  // Valid JSON is not enough: an empty agent list, a numeric id, a fractional version and a
  // top-level array each make the whole cache unusable.
  for (const char* content : {"", "not json", R"({"version":1,"agents":[]})", R"({"agents":[{"id":5}]})",
                              R"({"version":1.5,"agents":[{"id":"x"}]})", R"([1,2])"}) {
    test::WriteFile(cache(), content);
    EXPECT_EQ(src.Cached().Agents.size(), Default().Agents.size()) << content;
  }
  // Null lists, unknown keys and an absent version are tolerated, so such a file still loads.
  test::WriteFile(cache(),
                  R"({"agents":[{"id":"x","paths":null,"memoryGlobs":null,"extra":1}],"more":true})");
  auto r = src.Cached();
  ASSERT_EQ(r.Agents.size(), 1u);
  EXPECT_EQ(r.Agents[0].ID, "x");
}

TEST_F(SourceTest, CacheWriteFailureIsIgnored) {
  // The parent directories are not created, so the write has nowhere to go; the fetched registry
  // must be returned all the same.
  Source src(&client_, dir_ / "missing/dir/registry.cache.json");
  client_.reply = OneAgent("tool");
  EXPECT_EQ(src.Fetch(ctx_).Agents[0].ID, "tool");
}

TEST(RegistryJson, RoundTripAndOverrides) {
  Registry r = Default();
  auto back = RegistryFromJson(ToJson(r));
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the dumped text covers whatever ToJson writes without a field-by-field check.
  EXPECT_EQ(DumpJSON(ToJson(*back)), DumpJSON(ToJson(r)));
  EXPECT_EQ(back->Agents[1].Paths.Darwin, std::vector<std::string>{"Library/Application Support/Claude"});

  auto o = RegistryOverridesFromJson(
      *ParseJSON(R"({"extendAgents":[{"id":"cursor","addMemoryGlobs":["x/**"]}]})"));
  ASSERT_TRUE(o);
  ASSERT_EQ(o->ExtendAgents.size(), 1u);
  EXPECT_EQ(o->ExtendAgents[0].ID, "cursor");
  EXPECT_EQ(o->ExtendAgents[0].AddMemoryGlobs, std::vector<std::string>{"x/**"});
  // extendAgents must be an array; a single object is refused, not treated as a list of one.
  EXPECT_FALSE(RegistryOverridesFromJson(*ParseJSON(R"({"extendAgents":{"id":"x"}})")));

  // The globs are unset here, so the expected text has no key for them.
  Found f{"a", "A", "/h/.a/m", "/h/.a", std::nullopt, true};
  EXPECT_EQ(DumpJSON(ToJson(f)),
            R"({"agentId":"a","label":"A","path":"/h/.a/m","root":"/h/.a","uncurated":true})");
}

}  // namespace
}  // namespace wm::discovery
