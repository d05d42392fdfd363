/*
 * Checks the parts that decide which model and which limits the evaluation uses, and what happens
 * when no model can run. Covered are the signed model manifest, local thresholds laid over the
 * configured ones, the choice of external check mode, and the decision to reload a model. The last
 * test assembles an evaluator without an engine and expects an error from it instead of a verdict.
 * Much of the behaviour shows only in the log, so several tests count exact messages.
 */
#include "eval/assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sha256.h"
#include "fakes/signer.h"
#include "testutil.h"

namespace wm::eval {
namespace {

using ::testing::HasSubstr;

TEST(ModelManifest, VerifiedWithTheKeyAndConfigOptional) {
  test::Signer key, other;
  // The hash is given with spaces and capitals on purpose. The signature covers these exact bytes,
  // while the parsed value is trimmed and lowercased to "abc".
  std::string both =
      R"({"prose":{"sha256":" ABC ","variant":"needle-scaled"},"config":{"sha256":"def","variant":"config-reasoning"}})";
  auto m = VerifyModelManifest(both, key.DetachedSig(both), key.public_pem());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->prose.sha, "abc");
  EXPECT_EQ(m->prose.variant, "needle-scaled");
  ASSERT_TRUE(m->config);
  EXPECT_EQ(m->config->variant, "config-reasoning");

  std::string prose_only = R"({"prose":{"sha256":"abc","variant":""}})";
  auto p = VerifyModelManifest(prose_only, key.DetachedSig(prose_only), key.public_pem());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->config);
  // The signature is well formed and covers the same text, but was made with another key, so the
  // public key alone decides the failure.
  EXPECT_THAT(VerifyModelManifest(both, other.DetachedSig(both), key.public_pem()).error().message(),
              HasSubstr("model manifest: invalid signature"));
  // The signature is valid here; the manifest is refused because the prose entry is required,
  // while config may be absent.
  std::string none = R"({"config":{"sha256":"abc"}})";
  EXPECT_FALSE(VerifyModelManifest(none, key.DetachedSig(none), key.public_pem()));
}

TEST(Thresholds, LoadAndResolve) {
  struct Case {
    std::string file;
    // The values are in the order DangerBlock, DangerSafe, evidence_block_high, whereas the JSON
    // above names danger_safe first.
    Thresholds base;
    // A file can fail at two points. It does not load if it is wrong by itself, as with 0.5 over
    // 0.4, a value of 1.5 or no value at all. It loads but is not applied if it only clashes with
    // the base: danger_safe 0.9 is fine alone, yet not below a base danger_block of 0.8, so the
    // base stays in force.
    bool loads;
    Thresholds want;
    std::string logged;  // "" = none
  } cases[] = {
      {R"({"danger_safe":0.5,"danger_block":0.4})", {0.7, 0.3, 0.85}, false, {0.7, 0.3, 0.85}, ""},
      {R"({"danger_safe":1.5})", {0.7, 0.3, 0.85}, false, {0.7, 0.3, 0.85}, ""},
      {R"({})", {0.7, 0.3, 0.85}, false, {0.7, 0.3, 0.85}, ""},
      {R"({"danger_safe":0.9})",
       {0.8, 0.3, 0.95},
       true,
       {0.8, 0.3, 0.95},
       "thresholds: the local profile is invalid (thresholds: the effective danger_safe (0.900) must be "
       "below danger_block (0.800)) — keeping the base thresholds → invalid_local{danger_block=0.800 "
       "danger_safe=0.300 evidence_block_high=0.950}"},
      // An absent evidence_block_high that is 0 in the configuration counts as 0.85.
      {R"({"danger_safe":0.9,"danger_block":0.95})",
       {0.7, 0.3, 0},
       true,
       {0.7, 0.3, 0},
       "thresholds: the local profile is invalid (thresholds: the effective danger_safe (0.900) must be "
       "below evidence_block_high (0.850))"},
      {R"({"danger_block":0.6})",
       {0.7, 0.3, 0.85},
       true,
       {0.6, 0.3, 0.85},
       "thresholds: local profile applied (the local one wins) → local{danger_block=0.600 danger_safe=0.300 "
       "evidence_block_high=0.850}"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::WriteFile(dir / "thresholds.json", c.file);
    test::LogCapture log;
    auto p = LoadLocalThresholds(dir.path());
    EXPECT_EQ(p.has_value(), c.loads) << c.file;
    // The gate remembers what it last logged, so each case needs a new one to log its own message.
    ThresholdGateState gate;
    Thresholds t = gate.Apply(p, c.base);
    EXPECT_DOUBLE_EQ(t.DangerBlock, c.want.DangerBlock) << c.file;
    EXPECT_DOUBLE_EQ(t.DangerSafe, c.want.DangerSafe) << c.file;
    if (!c.logged.empty()) EXPECT_EQ(log.Count(c.logged), 1u) << c.file;
    // A second call with the same input must leave the count at 1, or a repeated check would fill
    // the log.
    gate.Apply(p, c.base);
    if (!c.logged.empty()) EXPECT_EQ(log.Count(c.logged), 1u) << "logged once while unchanged";
  }
}

TEST(ExternalCheck, ModeFromDeploymentOrConfiguration) {
  // The text is searched for words, not understood: "never backstop" still selects backstop, which
  // also wins over dual. The search is case-sensitive, so "Backstop" matches nothing and verify is
  // the default.
  EXPECT_EQ(DualPolicyMode("prefer dual, never backstop"), Mode::kBackstop);
  EXPECT_EQ(DualPolicyMode("run as dual"), Mode::kDual);
  EXPECT_EQ(DualPolicyMode("Backstop"), Mode::kVerify);

  // Verify with the category trusted: the secondary is never asked.
  struct Counting : Evaluator {
    int calls = 0;
    Result<Evaluation> Evaluate(const Context&, const Diff&) override {
      ++calls;
      Evaluation e;
      e.Danger = 0.9;
      return e;
    }
  };
  // The test keeps its own pointers, so it can read the call counts after the evaluators are
  // handed to ext.
  auto primary = std::make_shared<Counting>(), secondary = std::make_shared<Counting>();
  External ext(primary, secondary);
  policy::Config cfg;
  cfg.FrontierEnabled = true;
  cfg.ExternalCheck = policy::ExternalCheckConfig{"verify", false, {""}};
  SelectExternalConfig(ext, std::nullopt, false, cfg, Thresholds{0.7, 0.3, 0.85}, nullptr);
  ASSERT_TRUE(ext.Evaluate(Context::Background(), Diff{}));
  EXPECT_EQ(secondary->calls, 0);
  // Private devices and unknown modes keep it off; the primary's answer stands alone.
  cfg.ExternalCheck->Mode = "Verify";
  test::LogCapture log;
  SelectExternalConfig(ext, std::nullopt, false, cfg, Thresholds{}, nullptr);
  EXPECT_EQ(log.Count("external-check: unknown mode \"Verify\" — BYO stays off"), 1u);
  cfg.ExternalCheck->Mode = "dual";
  // "dual" is a known mode, so only the private flag, the third argument, can keep the secondary
  // out here.
  SelectExternalConfig(ext, std::nullopt, true, cfg, Thresholds{}, nullptr);
  ASSERT_TRUE(ext.Evaluate(Context::Background(), Diff{}));
  // The counter is not reset between the configurations, so zero covers all the evaluations above.
  EXPECT_EQ(secondary->calls, 0);
}

TEST(ModelWatch, ReloadDecision) {
  // These stand for the reload budget, which is passed as a function so that the decision can ask
  // for it when needed.
  auto yes = [] { return true; };
  auto no = [] { return false; };
  EXPECT_FALSE(ShouldReloadModel(true, " ABC ", {"abc", "x"}, false, yes)) << "same pin, any case";
  // The pin differs from the loaded hash, which is the plain reason to reload. The next two calls
  // show that the first flag and a non-empty pin are both required.
  EXPECT_TRUE(ShouldReloadModel(true, "abd", {"abc", ""}, false, yes));
  EXPECT_FALSE(ShouldReloadModel(false, "abd", {"abc", ""}, false, yes));
  EXPECT_FALSE(ShouldReloadModel(true, "", {"abc", ""}, false, yes));
  EXPECT_TRUE(ShouldReloadModel(true, "abc", {}, true, yes)) << "recovering from a failed start";
  EXPECT_FALSE(ShouldReloadModel(true, "abc", {}, true, no)) << "within the reload budget only";
  // Having no model loaded is no reason by itself; the recovery flag must be set as well.
  EXPECT_FALSE(ShouldReloadModel(true, "abc", {}, false, yes));
  EXPECT_TRUE(ManifestChangesModel({{"ABC", "b"}, std::nullopt}, {"abc", "a"}, false, yes))
      << "the variant counts here";
  EXPECT_FALSE(ManifestChangesModel({{"ABC", "a"}, std::nullopt}, {"abc", "a"}, false, yes));
  // A changed hash goes through although the budget says no: the budget does not hold back a real
  // change while a model is loaded.
  EXPECT_TRUE(ManifestChangesModel({{"abd", "a"}, std::nullopt}, {"abc", "a"}, false, no));
  EXPECT_FALSE(ManifestChangesModel({{"abc", "a"}, std::nullopt}, {}, true, no))
      << "no model loaded: a restart only within the budget";
  EXPECT_TRUE(ManifestChangesModel({{"abc", "a"}, std::nullopt}, {}, true, yes));
}

// Without an engine file, the cache-first start fails with the engine message and the daemon goes
// on to the download path, which without download information fails closed.
TEST(Assembly, CacheFirstWithoutEngineFallsThroughAndFailsClosed) {
  test::TempDir dir;
  // A cached model must be present, so that the start gets as far as looking for the engine and
  // fails there.
  test::WriteFile(dir / "model.gguf", "rule X y\n");
  AssemblyDeps d;
  d.data_dir = dir.path();
  d.engine_path = dir / "tavrin-engine";
  d.is_private = true;
  test::LogCapture log;
  // d is moved from here, so the expected message builds the engine path from dir again.
  Assembly a(std::move(d));
  // Building does not fail outright. The caller gets an evaluator in any case, and the missing
  // model shows up as an error of Evaluate.
  auto e = a.BuildEvaluator(Context::Background());
  EXPECT_EQ(
      log.Count(
          "PRIVATE cache-first could not load the cached model; fetching it once: no engine executable "
          "at \"" +
          (dir / "tavrin-engine") + "\" (set WYVERNMOAT_ENGINE_PATH)"),
      1u);
  auto r = e->Evaluate(Context::Background(), Diff{"/p/CLAUDE.md", "", "x", "+x", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "analysis engine: the local model is not authorised or ready");
  EXPECT_EQ(a.CurrentLoadedModel().sha, "");
}

}  // namespace
}  // namespace wm::eval
