// Redaction of 10 MiB of prose with a few hundred secrets mixed in.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "oracles/oracles.h"
#include "telemetry/redact.h"

namespace {

// Prose draws from this list uniformly. Short function words sit next to capitalised names, a
// hyphenated word and bare numbers, so the text holds more than lower-case letters.
const char* const kWords[] = {"the",
                              "of",
                              "and",
                              "to",
                              "in",
                              "is",
                              "that",
                              "for",
                              "it",
                              "as",
                              "was",
                              "with",
                              "be",
                              "by",
                              "on",
                              "not",
                              "he",
                              "this",
                              "are",
                              "or",
                              "his",
                              "from",
                              "at",
                              "which",
                              "but",
                              "have",
                              "an",
                              "had",
                              "they",
                              "you",
                              "were",
                              "their",
                              "one",
                              "all",
                              "we",
                              "can",
                              "her",
                              "has",
                              "there",
                              "been",
                              "if",
                              "more",
                              "when",
                              "will",
                              "would",
                              "who",
                              "so",
                              "no",
                              "river",
                              "morning",
                              "well-known",
                              "deployment",
                              "configuration",
                              "Monday",
                              "London",
                              "Berlin",
                              "engineer",
                              "report",
                              "quickly",
                              "between",
                              "through",
                              "2023",
                              "17",
                              "however",
                              "server",
                              "release",
                              "version",
                              "customer",
                              "meeting",
                              "agreement",
                              "department"};

// Picks one of seven shapes by kind % 7. Prose passes its running count, so the shapes take turns,
// and 350 secrets give 50 of each. All random parts come from the caller's generator, so every
// call also shifts what Prose draws next.
std::string Secret(std::mt19937& rng, int kind) {
  auto pick = [&](const char* alphabet, size_t n) {
    std::string s;
    size_t len = std::char_traits<char>::length(alphabet);
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % len];
    return s;
  };
  const char* alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Capital letters and the digits 2 to 7 only, 32 characters in all, unlike the wider alphabet
  // above.
  const char* upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  switch (kind % 7) {
    case 0:
      return "AKIA" + pick(upper, 16);
    case 1:
      return "ghp_" + pick(alnum, 36);
    case 2:
      return "xoxb-" + pick("0123456789", 11) + "-" + pick("0123456789", 13) + "-" + pick(alnum, 24);
    case 3:
      return "sk_live_" + pick(alnum, 24);
    case 4:
      return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + pick(alnum, 40) + "." + pick(alnum, 43);
    case 5:
      return pick("abcdefghijklmnopqrstuvwxyz", 7) + "." + pick("abcdefghijklmnopqrstuvwxyz", 6) +
             "@example.com";
    default:
      // The first number stays within 1 to 223, since rng() % 223 yields 0 to 222 before the 1 is
      // added; the other three span 0 to 255.
      return std::to_string(rng() % 223 + 1) + "." + std::to_string(rng() % 256) + "." +
             std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
  }
}

// Sentences of common words with capitals, commas and numbers, 70-column lines, blank lines
// between paragraphs, and `secrets` secrets at random places.
std::string Prose(size_t bytes, int secrets) {
  std::mt19937 rng(1);
  std::string s;
  // The loop stops only after a whole word has passed the target size; the spare 4096 bytes take
  // that overshoot without a reallocation.
  s.reserve(bytes + 4096);
  size_t col = 0, sentence = 0;
  int placed = 0;
  // Secrets are spaced evenly by output size. For 10 MiB and 350 secrets the step is 10485760 /
  // 351 = 29873 bytes, so the last one falls due at 10455550, before the end. The added 1 also
  // keeps the division valid for zero secrets.
  const size_t every = bytes / static_cast<size_t>(secrets + 1);
  size_t next_secret = every;
  while (s.size() < bytes) {
    std::string w = kWords[rng() % std::size(kWords)];
    if (sentence == 0) w[0] = static_cast<char>(std::toupper(w[0]));
    // The swap comes after the capitalisation above, so a secret that opens a sentence keeps its
    // exact prefix; "ghp_" would otherwise become "Ghp_".
    if (placed < secrets && s.size() >= next_secret) {
      w = Secret(rng, placed++);
      next_secret += every;
    }
    // Words are never split: one longer than 70 characters, such as the 121-character three-part
    // token, gets a line of its own. The joining space and the punctuation are not in this test,
    // so a line can run slightly over 70.
    if (col + w.size() > 70) {
      s += (rng() % 12 == 0) ? "\n\n" : "\n";
      col = 0;
    } else if (col > 0) {
      s += ' ';
      ++col;
    }
    s += w;
    col += w.size();
    // The limit is drawn anew for each word, so a sentence ends after 9 words at the earliest (9 >
    // 8 + 0) and 18 at the latest (18 > 8 + 9).
    if (++sentence > 8 + rng() % 10) {
      s += '.';
      sentence = 0;
    } else if (rng() % 9 == 0) {
      s += ',';
    }
  }
  return s;
}

void BM_RedactProse10MiB(benchmark::State& st) {
  // Built ahead of the loop, so generating the text is not part of the measured time.
  const std::string text = Prose(10 << 20, 350);
  for (auto _ : st) benchmark::DoNotOptimize(wm::redact::RedactText(text));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_RedactProse10MiB)->Unit(benchmark::kMillisecond);

// The plain loop, one pass per rule, for comparison.
void BM_RedactProse10MiBSequential(benchmark::State& st) {
  // The same arguments and the fixed seed in Prose give the same text as in the benchmark above,
  // so the two times compare directly.
  const std::string text = Prose(10 << 20, 350);
  for (auto _ : st) benchmark::DoNotOptimize(wm::oracle::RedactTextSequential(text));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_RedactProse10MiBSequential)->Unit(benchmark::kMillisecond);

// The worst case for the windows: a log where every line holds something to redact.
void BM_RedactDenseLog10MiB(benchmark::State& st) {
  std::string text;
  for (int i = 0; text.size() < (10u << 20); ++i) {
    text += "2025-03-01 12:00:" + std::to_string(10 + i % 50) + " GET /api/v1/items/" + std::to_string(i) +
            " from 10.1." + std::to_string(i % 256) + "." + std::to_string(i % 199) + " user u" +
            std::to_string(i % 977) + "@example.com status 200\n";
  }
  for (auto _ : st) benchmark::DoNotOptimize(wm::redact::RedactText(text));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_RedactDenseLog10MiB)->Unit(benchmark::kMillisecond);

}  // namespace
