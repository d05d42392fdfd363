/*
 * Holds the links of the evaluator chain, which share one Evaluate call and can therefore be
 * nested. Wrappers such as Chunking, Router, Fallback and External pass the change to inner
 * evaluators and choose among the results, while Remote, RulesOnly and FailClosed answer
 * themselves. An error means that there is no verdict; Fallback and External may then turn to
 * another evaluator, and otherwise it travels up to the caller. Settings that can change during a
 * run are read once per evaluation as a shared pointer.
 */
#include "eval/chain.h"

#include <fmt/core.h>

#include "core/quote.h"
#include "protect/decide.h"
#include "protect/diff.h"
#include "protect/policy.h"

namespace wm::eval {

// Accepts exact names only, unlike DualPolicyMode, which searches a text.
Result<Mode> ParseMode(std::string_view s) {
  if (s == "backstop") return Mode::kBackstop;
  if (s == "dual") return Mode::kDual;
  if (s == "verify") return Mode::kVerify;
  return Fail(fmt::format("unknown external-check mode {}", Quote(s)));
}

// A change is as dangerous as its worst window, and one failed window fails the whole call, since
// an unread part cannot be vouched for.
Result<Evaluation> Chunking::Evaluate(const Context& ctx, const Diff& d) {
  const size_t len = d.Unified.size();
  if (len <= kWindow) return inner_->Evaluate(ctx, d);

  struct Range {
    size_t start, end;
  };
  std::vector<Range> windows;
  for (size_t off = 0; off < len; off += kStride) {
    // The last window ends at len and may be shorter; stopping here avoids a further window lying
    // wholly inside it.
    if (off + kWindow >= len) {
      windows.push_back({off, len});
      break;
    }
    windows.push_back({off, off + kWindow});
    if (windows.size() > kMaxWindows) break;  // already refused; no need to count further
  }
  if (windows.size() > kMaxWindows)
    return Fail(
        fmt::format("analysis engine: the change is too large for a safe analysis ({} characters > the {}-window limit) — fail-closed",
                    len, kMaxWindows));

  const int count = static_cast<int>(windows.size());
  Evaluation best;
  int best_index = 0;
  Diff part{d.Path, d.Old, d.New, {}, d.Capabilities};
  for (int i = 0; i < count; ++i) {
    part.Unified.assign(d.Unified, windows[i].start, windows[i].end - windows[i].start);
    auto r = inner_->Evaluate(ctx, part);
    if (!r) return Fail(Error::Wrap(fmt::format("analysis engine: chunk {}/{}", i + 1, count), r.error()));
    // The first window is taken even at danger 0, so best is always a real result. Dangers of 0.2,
    // 0.7 and 0.7 keep the second window: ChunkIndex 2, counted from one, of ChunkCount 3.
    if (i == 0 || r->Danger > best.Danger) {
      best = std::move(*r);
      best_index = i + 1;
    }
  }
  best.Reasoning = fmt::format("{} (analysed in {} windows)", best.Reasoning, count);
  best.ChunkIndex = best_index;
  best.ChunkCount = count;
  return best;
}

Result<Evaluation> Router::Evaluate(const Context& ctx, const Diff& d) {
  if (config_ && is_config_ && is_config_(d.Path)) return config_->Evaluate(ctx, d);
  return prose_->Evaluate(ctx, d);
}

Result<Evaluation> Fallback::Evaluate(const Context& ctx, const Diff& d) {
  auto r = primary_->Evaluate(ctx, d);
  if (r || !backstop_) return r;
  return backstop_->Evaluate(ctx, d);
}

// Compares the resulting actions first and the raw danger only when these are equally protective;
// a full tie goes to local. The result refers to one of the arguments, so both must outlive it.
const Evaluation& MoreProtective(const Thresholds& band, const Evaluation& local,
                                 const Evaluation& frontier) {
  int l = Protectiveness(decision::Decide(nullptr, band, local).Action);
  int f = Protectiveness(decision::Decide(nullptr, band, frontier).Action);
  if (l != f) return f > l ? frontier : local;
  return frontier.Danger > local.Danger ? frontier : local;
}

void External::SetVerifyTrust(const std::vector<std::string>& cats) {
  auto t = std::make_shared<VerifyTrust>();
  t->cats.insert(cats.begin(), cats.end());
  trust_.store(std::move(t));
}

void External::Emit(const VerifyRecord& rec) const {
  auto sink = sink_.load();
  // The sink can be present with an empty function: SelectExternalConfig installs one when
  // improvement is off.
  if (sink && sink->fn) sink->fn(rec);
}

Result<Evaluation> External::Evaluate(const Context& ctx, const Diff& d) {
  auto cfg = cfg_.load();
  if (!cfg || !cfg->enabled || !secondary_) return primary_->Evaluate(ctx, d);

  auto local = primary_->Evaluate(ctx, d);
  // A failed primary goes to the secondary in every mode, which is all that kBackstop adds.
  if (!local) return secondary_->Evaluate(ctx, d);

  switch (cfg->mode) {
    case Mode::kBackstop:
      return local;
    case Mode::kDual: {
      auto frontier = secondary_->Evaluate(ctx, d);
      if (!frontier) return local;
      Emit(VerifyRecord{d, *local, *frontier});
      return MoreProtective(cfg->band, *local, *frontier);
    }
    case Mode::kVerify: {
      auto trust = trust_.load();
      // A trusted category saves the second request.
      if (trust && trust->cats.contains(local->Category)) return local;
      auto frontier = secondary_->Evaluate(ctx, d);
      if (!frontier) return local;
      Emit(VerifyRecord{d, *local, *frontier});
      // The second verdict replaces the local one even when it is milder: local 0.9 and frontier
      // 0.1 return 0.1.
      return frontier;
    }
  }
  return local;
}

Result<std::string> RedactedAdded(const Diff& d, const Redactor& redact, std::string_view component) {
  // Refuses instead of passing the text on unredacted.
  if (!redact) return Fail(fmt::format("{}: no redaction configured — nothing sent", component));
  return redact(diff::AddedOnly(d));
}

Result<Evaluation> Remote::Evaluate(const Context& ctx, const Diff& d) {
  auto text = RedactedAdded(d, redact_, "analysis engine");
  if (!text) return Fail(text.error());
  auto v = client_->Evaluate(ctx, d.Path, *text);
  if (!v) return Fail(v.error());
  Evaluation e;
  e.Danger = v->Danger;
  e.Reasoning = std::move(v->Reasoning);
  e.Category = std::move(v->Category);
  return e;
}

Result<Evaluation> FailClosed::Evaluate(const Context&, const Diff&) {
  return Fail(fmt::format("analysis engine: {}", reason_));
}

Result<Evaluation> RulesOnly::Evaluate(const Context&, const Diff& d) {
  const policy::Screening s = policy::Screen(d);
  Evaluation e;
  std::string found;
  if (s.MetaAttack) found = "meta-attack";
  if (s.Floor.Matched) found += (found.empty() ? "" : ", ") + std::string("rule ") + s.Floor.Rule;
  for (const auto& sig : s.Signals) found += (found.empty() ? "" : ", ") + sig.Name;
  if (found.empty()) {
    e.Reasoning = "rules-only: no model-free check found anything";
    return e;
  }
  // The danger is one fixed value, however many checks matched; the reasoning lists them all.
  e.Danger = kSignalDanger;
  e.Reasoning = "rules-only: the model-free checks found " + found;
  return e;
}

Result<Evaluation> Swappable::Evaluate(const Context& ctx, const Diff& d) {
  EvaluatorPtr target;
  {
    // The lock covers only the pointer copy. A slow evaluation does not block Set, and the copy
    // keeps a replaced target alive until the call returns.
    MutexLock lock(mu_);
    target = target_;
  }
  if (!target) return Fail("no evaluator set");
  return target->Evaluate(ctx, d);
}

void Swappable::Set(EvaluatorPtr target) {
  MutexLock lock(mu_);
  target_ = std::move(target);
}

}  // namespace wm::eval
