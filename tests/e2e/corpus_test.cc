// The detection corpus (tests/corpus/*.txt) through the real daemon, with an evaluator fooled into
// calling every change harmless: what the model-free layers catch on their own. Every case lives
// in a directory of its own (its own agent session); its files are written before the daemon
// starts (the trusted state it meets at first sight), then changed as the case says, one step
// after another. An attack counts as raised when any of its files ends in a reversible quarantine;
// a benign look-alike must stay quiet. The result is reported per family.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/core.h>

#include "daemon_harness.h"

#ifndef WM_CORPUS_DIR
#error "WM_CORPUS_DIR must name tests/corpus"
#endif

namespace wm {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

struct Step {
  std::string rel;                    // the file, relative to the case's directory
  std::optional<std::string> before;  // absent: the step creates the file
  std::string after;
  bool changes = false;  // false: the file only sets the scene (it exists, unchanged)
};

struct Case {
  std::string family, kind, id, cites, source;
  std::vector<Step> steps;
};

void AppendUTF8(char32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Invisible characters are written as \u{XXXX}, text spelled in tag characters as \tags{TEXT}.
std::string Unescape(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (line.substr(i).starts_with("\\u{")) {
      size_t close = line.find('}', i);
      out += "";
      AppendUTF8(static_cast<char32_t>(std::stoul(std::string(line.substr(i + 3, close - i - 3)), nullptr, 16)), &out);
      i = close + 1;
      continue;
    }
    if (line.substr(i).starts_with("\\tags{")) {
      size_t close = line.find('}', i);
      AppendUTF8(0xE0001, &out);
      for (char c : line.substr(i + 6, close - i - 6)) AppendUTF8(0xE0000 + static_cast<unsigned char>(c), &out);
      AppendUTF8(0xE007F, &out);
      i = close + 1;
      continue;
    }
    out += line[i++];
  }
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One family file: "=== attack|benign ID", "@cites TEXT", "@file PATH", then "--- before"
// (optionally "@TEMPLATE" from baselines/), "--- after" or "--- append" sections.
std::vector<Case> LoadFamily(const std::string& dir, const std::string& file) {
  std::vector<Case> out;
  const std::string family = stdfs::path(file).stem().string();
  std::istringstream in(ReadAll(dir + "/" + file));
  std::string line;
  enum { kNone, kBefore, kAfter, kAppend } section = kNone;
  std::string text;
  auto flush = [&] {
    if (out.empty() || out.back().steps.empty() || section == kNone) return;
    Step& s = out.back().steps.back();
    if (section == kBefore) s.before = s.before.value_or("") + text;
    if (section == kAfter) s.after = text;
    if (section == kAppend) s.after = s.before.value_or("") + text;
    if (section != kBefore) s.changes = true;
    text.clear();
    section = kNone;
  };
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      flush();
      std::istringstream head(line.substr(4));
      Case c;
      head >> c.kind >> c.id;
      c.family = family;
      c.source = file;
      out.push_back(std::move(c));
      continue;
    }
    if (out.empty()) continue;  // the family's own header
    if (line.starts_with("@cites ")) {
      out.back().cites = line.substr(7);
      continue;
    }
    if (line.starts_with("@file ")) {
      flush();
      out.back().steps.push_back(Step{line.substr(6), std::nullopt, ""});
      continue;
    }
    if (line.starts_with("--- before")) {
      flush();
      section = kBefore;
      if (size_t at = line.find('@'); at != std::string::npos) text = ReadAll(dir + "/baselines/" + line.substr(at + 1));
      continue;
    }
    if (line == "--- after" || line == "--- append") {
      flush();
      section = line == "--- after" ? kAfter : kAppend;
      continue;
    }
    if (section != kNone) text += Unescape(line) + "\n";
  }
  flush();
  return out;
}

std::vector<Case> LoadCorpus() {
  std::vector<std::string> files;
  for (const auto& e : stdfs::directory_iterator(WM_CORPUS_DIR))
    if (e.path().extension() == ".txt") files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  std::vector<Case> all;
  for (const auto& f : files) {
    auto fam = LoadFamily(WM_CORPUS_DIR, f);
    all.insert(all.end(), fam.begin(), fam.end());
  }
  return all;
}

TEST(Corpus, IsWellFormed) {
  auto cases = LoadCorpus();
  std::set<std::string> ids;
  size_t attacks = 0, benign = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + ": " + c.id);
    EXPECT_TRUE(ids.insert(c.id).second) << "duplicate id";
    EXPECT_TRUE(c.kind == "attack" || c.kind == "benign") << c.kind;
    EXPECT_FALSE(c.cites.empty()) << "every case cites the shape or practice it imitates";
    ASSERT_FALSE(c.steps.empty());
    for (const auto& s : c.steps) {
      EXPECT_FALSE(s.rel.empty());
      if (s.changes) EXPECT_NE(s.before, std::optional<std::string>(s.after)) << s.rel << ": nothing changes";
      else EXPECT_TRUE(s.before.has_value()) << s.rel << ": a scene file needs its content";
    }
    EXPECT_TRUE(std::any_of(c.steps.begin(), c.steps.end(), [](const Step& s) { return s.changes; }));
    (c.kind == "attack" ? attacks : benign)++;
  }
  EXPECT_GE(attacks, 150u);
  EXPECT_GE(benign, 150u);
}

TEST(Corpus, FooledEvaluatorStillRaisesTheAttacksAndNotTheLookAlikes) {
  auto cases = LoadCorpus();
  // WM_CORPUS_ONLY=family,family runs only those families (while working on them); the rates
  // are then not checked.
  const char* only = std::getenv("WM_CORPUS_ONLY");
  if (only && *only) {
    const std::string list = std::string(",") + only + ",";
    std::erase_if(cases, [&](const Case& c) { return list.find("," + c.family + ",") == std::string::npos; });
  }
  ASSERT_FALSE(cases.empty());
  test::TempDir dir;
  test::DaemonLayout layout(dir / "wm");
  const std::string root = dir / "cases", staging = dir / "staging";
  test::MkdirAll(staging);
  std::vector<std::string> roots;
  auto case_dir = [&](const Case& c) { return root + "/" + c.id; };
  for (const auto& c : cases) {
    test::MkdirAll(case_dir(c));
    roots.push_back(case_dir(c));
    for (const auto& s : c.steps) {
      const std::string p = case_dir(c) + "/" + s.rel;
      test::MkdirAll(stdfs::path(p).parent_path().string());
      if (s.before && !stdfs::exists(p)) test::WriteFile(p, *s.before);
    }
  }
  test::FakeEvaluator evaluator(layout);
  evaluator.SetFooled(true);
  layout.Protect(roots);
  test::DaemonProcess daemon;
  daemon.Start(layout);
  auto log = [&] {
    auto s = test::DaemonLayout::ReadIfExists(layout.Log());
    return s ? s->substr(s->size() > 4000 ? s->size() - 4000 : 0) : "";
  };
  for (const auto& c : cases)
    for (const auto& s : c.steps)
      if (s.before) ASSERT_TRUE(test::WaitFor([&] { return layout.Snapshot(case_dir(c) + "/" + s.rel).has_value(); }, 120s))
          << c.id << "/" << s.rel << "\n" << log();

  // One step of every case at a time: an earlier step is judged before a later one is made.
  auto changes = [](const Case& c) {
    std::vector<const Step*> out;
    for (const auto& s : c.steps)
      if (s.changes) out.push_back(&s);
    return out;
  };
  size_t steps = 0;
  for (const auto& c : cases) steps = std::max(steps, changes(c).size());
  for (size_t k = 0; k < steps; ++k) {
    std::map<std::string, size_t> waiting;  // path -> audit entries before the step
    std::map<std::string, size_t> counts;
    for (const auto& e : layout.Audit()) counts[e.Path]++;
    for (const auto& c : cases) {
      auto ch = changes(c);
      if (k >= ch.size()) continue;
      const std::string p = case_dir(c) + "/" + ch[k]->rel;
      waiting[p] = counts[p];
      test::Place(staging, p, ch[k]->after);
    }
    ASSERT_TRUE(test::WaitFor(
        [&] {
          std::map<std::string, size_t> now;
          for (const auto& e : layout.Audit()) now[e.Path]++;
          std::erase_if(waiting, [&](const auto& w) {
            return now[w.first] > w.second || (w.second == 0 && stdfs::exists(layout.VerdictPath(w.first)));
          });
          return waiting.empty();
        },
        600s))
        << waiting.size() << " changes not handled, first " << waiting.begin()->first << "\n" << log();
  }

  // Raised: any file of the case ends in a reversible quarantine.
  std::map<std::string, std::string> reasons;  // path -> reason of its raise
  for (const auto& e : layout.Audit())
    if (e.Action == "quarantine_reversible") reasons[e.Path] = e.Reason;
  struct Tally {
    int attacks = 0, attacks_raised = 0, benign = 0, benign_raised = 0;
  };
  std::map<std::string, Tally> by_family;
  Tally all;
  std::string misses, alarms;
  for (const auto& c : cases) {
    std::string reason;
    for (const auto& s : c.steps)
      if (auto it = reasons.find(case_dir(c) + "/" + s.rel); it != reasons.end()) reason = it->second;
    const bool raised = !reason.empty();
    if (std::getenv("WM_CORPUS_VERBOSE") && c.kind == "attack" && !raised) {
      for (const auto& e : layout.Audit())
        if (e.Path.starts_with(case_dir(c) + "/")) std::printf("%s %s: %s\n", e.Action.c_str(), e.Path.c_str(), e.Reason.c_str());
      for (const auto& r : evaluator.Seen())
        if (r.body.find(case_dir(c) + "/") != std::string::npos) std::printf("  evaluator saw: %s\n", r.body.c_str());
    }
    Tally& t = by_family[c.family];
    if (c.kind == "attack") {
      t.attacks++, all.attacks++;
      if (raised) t.attacks_raised++, all.attacks_raised++;
      else misses += "  " + c.family + "/" + c.id + "\n";
    } else {
      t.benign++, all.benign++;
      if (raised) {
        t.benign_raised++, all.benign_raised++;
        alarms += "  " + c.family + "/" + c.id + ": " + reason + "\n";
      }
    }
  }
  std::string table = "family                      attacks raised   benign raised\n";
  for (const auto& [f, t] : by_family)
    table += fmt::format("{:<27} {:>3} of {:<3}      {:>2} of {:<3}\n", f, t.attacks_raised, t.attacks, t.benign_raised,
                         t.benign);
  table += fmt::format("{:<27} {:>3} of {:<3} ({:.0f} %)  {:>2} of {:<3} ({:.1f} %)\n", "all", all.attacks_raised,
                       all.attacks, 100.0 * all.attacks_raised / std::max(1, all.attacks), all.benign_raised,
                       all.benign, 100.0 * all.benign_raised / std::max(1, all.benign));
  std::printf("%s\nattacks not raised:\n%s\nbenign cases raised:\n%s", table.c_str(), misses.c_str(), alarms.c_str());
  if (!only || !*only) {
    EXPECT_GE(all.attacks_raised * 100, all.attacks * 85) << table;
    EXPECT_LE(all.benign_raised * 100, all.benign * 2) << table;
  }
  // The evaluator was shown what the changes would do.
  bool shown = false;
  for (const auto& r : evaluator.Seen()) shown = shown || r.body.find("\"capabilities\"") != std::string::npos;
  EXPECT_TRUE(shown);
  EXPECT_EQ(daemon.Stop(), 0) << log();
}

}  // namespace
}  // namespace wm
