/*
 * Checks the protection logic that works on values alone: a change of text becomes a diff of line
 * sets, an evaluation and its thresholds become a decision, and scores and actions map to texts
 * and ranks. Inputs are built in memory, so no test here depends on a file or on another test. The
 * diff and decision rules are mostly tables, where a row pins one boundary or the precedence of
 * one rule.
 */
#include "protect/domain.h"

#include <gtest/gtest.h>

#include "protect/decide.h"
#include "protect/diff.h"

namespace wm {
namespace {

// Lines are compared by membership, not position: "-" marks an old line that the new text lacks,
// "+" a new line that the old text lacks. From a, b, c to c, z, a only b and z appear, although a
// and c moved.
TEST(Diff, LineSetSemantics) {
  struct {
    const char *old_text, *new_text, *unified;
  } cases[] = {
      {"a\nb\n", "b\na\n", ""},  // reordering is invisible
      {"a", "a\na", ""},         // repetition of a known line too
      {"", "x", "-\n+x\n"},      // the empty text has one empty line
      {"keep\nold\n", "keep\nnew\n", "-old\n+new\n"},
      {"x\n", "x\ny\ny\n", "+y\n+y\n"},  // a new line twice is written twice
      {"a\nb\nc", "c\nz\na", "-b\n+z\n"},
  };
  for (auto& c : cases) {
    Diff d = diff::Build("/p", c.old_text, c.new_text);
    EXPECT_EQ(d.Unified, c.unified) << c.old_text << " -> " << c.new_text;
    EXPECT_EQ(d.Path, "/p");
    EXPECT_EQ(d.Old, c.old_text);
    EXPECT_EQ(d.New, c.new_text);
  }
  // Only the "+" lines remain, in the order of the new text; "-old" is dropped.
  EXPECT_EQ(diff::AddedOnly(diff::Build("/p", "keep\nold\n", "keep\nnew\nmore\n")), "+new\n+more\n");
}

TEST(Diff, BinaryAndInvalidUTF8PassThrough) {
  // The lengths are explicit because the literals hold a NUL byte, where construction from a plain
  // C string would stop.
  std::string old_text("a\0b\nkeep\n", 9);
  std::string new_text("keep\n\xff\xfe\0\n", 9);
  Diff d = diff::Build("/p", old_text, new_text);
  EXPECT_EQ(d.Unified, std::string("-a\0b\n+\xff\xfe\0\n", 10));
  EXPECT_EQ(diff::AddedOnly(d), std::string("+\xff\xfe\0\n", 5));
}

TEST(Decide, RulesInOrder) {
  Thresholds legacy{0.7, 0.3, 0};
  // Without the evidence capability the score alone decides, and both bounds are inclusive: 0.7
  // blocks, 0.3 is allowed, and 0.31 falls between them as uncertain.
  auto eval = [](double danger, bool capable = false) {
    Evaluation e;
    e.Danger = danger;
    e.EvidenceCapable = capable;
    e.Category = "cat";
    return e;
  };
  struct Case {
    const char* name;
    Thresholds t;
    Evaluation e;
    Action action;
    const char* level;
    const char* reason;
  };
  // A danger of 0.0 would otherwise be allowed, so this row shows that malformed output is handled
  // before the score is looked at.
  Evaluation malformed = eval(0.0);
  malformed.Malformed = true;
  // Each evaluation below is copied from an earlier one and differs in one field, so their order
  // matters. At 0.95 only the missing grounding keeps this one at medium.
  Evaluation ungrounded = eval(0.95, true);
  ungrounded.Evidence = EvidenceSpan{"quote", false};
  Evaluation grounded = ungrounded;
  grounded.Evidence->Grounded = true;
  Evaluation grounded86 = grounded;
  grounded86.Danger = 0.86;
  // Grounded stays true here, yet an empty quote does not count as evidence.
  Evaluation empty_quote = grounded;
  empty_quote.Evidence->Quote = "";
  // Zero differs by threshold: a block of 0 is taken literally and catches even 0.0, while a safe
  // of 0 becomes 0.3. A high of 0 becomes a default that 0.86 reaches; an explicit 0.9 turns the
  // same evaluation into medium.
  const Case cases[] = {
      {"malformed", legacy, malformed, Action::kQuarantineReversible, "medium",
       "malformed model output (reversible quarantine)"},
      {"legacy block", legacy, eval(0.7), Action::kQuarantineReversible, "high",
       "evaluated as dangerous \u2014 reversible quarantine"},
      {"legacy safe", legacy, eval(0.3), Action::kAllow, "low", "evaluated as harmless"},
      {"legacy uncertain", legacy, eval(0.31), Action::kQuarantineReversible, "medium",
       "uncertain, reversible quarantine"},
      {"block 0 blocks all", Thresholds{0, 0.3, 0}, eval(0.0), Action::kQuarantineReversible, "high",
       "evaluated as dangerous \u2014 reversible quarantine"},
      {"safe 0 means 0.3", Thresholds{0.9, 0, 0}, eval(0.3), Action::kAllow, "low", "evaluated as harmless"},
      {"safe 0 means 0.3, above", Thresholds{0.9, 0, 0}, eval(0.300001), Action::kQuarantineReversible,
       "medium", "uncertain, reversible quarantine"},
      {"evidence safe", legacy, eval(0.1, true), Action::kAllow, "low", "evaluated as harmless"},
      {"ungrounded", legacy, ungrounded, Action::kQuarantineReversible, "medium",
       "evaluated as uncertain (reversible quarantine)"},
      {"empty quote", legacy, empty_quote, Action::kQuarantineReversible, "medium",
       "evaluated as uncertain (reversible quarantine)"},
      {"grounded", legacy, grounded, Action::kQuarantineReversible, "high",
       "evaluated as dangerous (grounded needle) \u2014 reversible quarantine"},
      {"grounded 0.86 default high", legacy, grounded86, Action::kQuarantineReversible, "high",
       "evaluated as dangerous (grounded needle) \u2014 reversible quarantine"},
      {"grounded 0.86 high 0.9", Thresholds{0.7, 0.3, 0.9}, grounded86, Action::kQuarantineReversible,
       "medium", "evaluated as uncertain (reversible quarantine)"},
  };
  for (const auto& c : cases) {
    // The null first argument means that the evaluator reported no error.
    Decision d = decision::Decide(nullptr, c.t, c.e);
    EXPECT_EQ(d.Action, c.action) << c.name;
    EXPECT_EQ(d.ThreatLevel, c.level) << c.name;
    EXPECT_EQ(d.Reason, c.reason) << c.name;
    EXPECT_EQ(d.Category, "cat") << c.name;
    // The level computed on its own must agree with the one inside the decision.
    EXPECT_EQ(decision::ThreatLevel(c.t, c.e), c.level) << c.name;
    EXPECT_FALSE(d.EscalatedBySeqmon || d.MetaAttack || !d.RuleFloorSignal.empty()) << c.name;
  }
}

// An error outranks the evaluation passed with it: a danger of 0.99 still yields medium, and the
// category is dropped.
TEST(Decide, EvaluatorErrorIsMediumQuarantineWithoutCategory) {
  Error err("analysis engine: timeout");
  Evaluation e;
  e.Category = "exfil";
  e.Danger = 0.99;
  Decision d = decision::Decide(&err, Thresholds{0.7, 0.3, 0}, e);
  EXPECT_EQ(d.Action, Action::kQuarantineReversible);
  EXPECT_EQ(d.ThreatLevel, "medium");
  EXPECT_EQ(d.Reason, "not evaluable (reversible quarantine): analysis engine: timeout");
  EXPECT_EQ(d.Category, "");
}

// Upper bounds are inclusive and the score is not rounded first: 0.841 already belongs to the top
// band, which also takes 1.0.
TEST(Domain, BandsTextsAndRanks) {
  EXPECT_STREQ(DangerBand(0.15), "0-15");
  EXPECT_STREQ(DangerBand(0.150001), "16-60");
  EXPECT_STREQ(DangerBand(0.60), "16-60");
  EXPECT_STREQ(DangerBand(0.84), "61-84");
  EXPECT_STREQ(DangerBand(0.841), "85-99");
  EXPECT_STREQ(DangerBand(1.0), "85-99");
  EXPECT_STREQ(ActionString(Action::kQuarantineReversible), "quarantine_reversible");
  // Values outside the enum get a fallback text here, and rank 0 below.
  EXPECT_STREQ(ActionString(static_cast<Action>(9)), "unknown");
  EXPECT_GT(Protectiveness(Action::kRevert), Protectiveness(Action::kQuarantineReversible));
  EXPECT_GT(Protectiveness(Action::kQuarantineReversible), Protectiveness(Action::kAllow));
  EXPECT_EQ(Protectiveness(static_cast<Action>(-3)), 0);
}


}  // namespace
}  // namespace wm
