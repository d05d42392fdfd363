/*
 * Runs the built binary with a chosen set of language variables and compares what it prints,
 * mostly word for word, with expected English and German texts. The fixture gives each test its
 * own data directory holding a vault and a cached configuration. Tests plant cases and audit
 * entries through the vault and decisions classes, then read them back through the binary, so the
 * two sides meet only in the files under that directory. No daemon is started.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "protect/decisions.h"
#include "protect/vault.h"
#include "testutil.h"

namespace wm {
namespace {

// The reader's language: the same commands, once with the locale variables unset (English) and
// once asking for German, which prints the German texts word for word.
class Language : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MkdirAll(dir_ / "data");
    test::MkdirAll(dir_ / "proj");
    // The directories come first because the vault is opened inside data. Open's result is tested
    // before it is moved into the member.
    auto v = vault::Vault::Open(dir_ / "data/vault");
    ASSERT_TRUE(v);
    vault_.emplace(std::move(*v));
    // The project path is pasted into the JSON unescaped, so the temporary directory's name must
    // hold no quote or backslash.
    test::WriteFile(dir_ / "data/config.cache.json",
                    R"({"profiles":[{"name":"demo","paths":[")" + (dir_ / "proj") + R"("]}]})", 0600);
  }

  // A reverted change held as an open case, with its copy and audit line.
  std::string MakeCase() {
    // The file on disk already holds the good text, as it would after a revert. The bad version
    // exists only as the quarantined copy: "good\nbad\n" is 5 + 4 = 9 bytes, the size the show
    // command must print.
    const std::string path = dir_ / "proj/CLAUDE.md";
    test::WriteFile(path, "good\n");
    EXPECT_TRUE(vault_->Snapshot(path, "good\n"));
    auto r = decisions::Store(dir_ / "data/vault/decisions.jsonl")
                 .CreateWithMeta(path, Sha256Hex("good\n"), "evaluated as dangerous", 0.9, {});
    // EXPECT_ and not ASSERT_, because a fatal assertion returns without a value and this helper
    // returns a string.
    EXPECT_TRUE(r);
    EXPECT_TRUE(vault_->QuarantineCase(r->ID, "good\nbad\n"));
    return r->ID;
  }

  // The locale variables of a reader; every other one is unset.
  test::RunResult Wm(std::vector<std::string> args, std::map<std::string, std::string> locale) {
    std::map<std::string, std::string> env{{"WYVERNMOAT_DATA_DIR", dir_ / "data"},
                                           {"WYVERNMOAT_CONFIG_DIR", dir_ / "etc"},
                                           {"HOME", dir_ / "home"},
                                           {"LANGUAGE", ""},
                                           {"LC_ALL", ""},
                                           {"LC_MESSAGES", ""},
                                           {"LANG", ""}};
    // A given variable replaces the default of the same name: kGerman changes LANGUAGE and leaves
    // the other three as set above.
    for (auto& [k, v] : locale) env[k] = v;
    return test::Run(test::Binary(), args, env);
  }

  // Members are destroyed in reverse order, so the vault goes before the directory it was opened
  // in. It is optional because it can only be opened in SetUp.
  test::TempDir dir_;
  std::optional<vault::Vault> vault_;
};

// The empty map keeps Wm's defaults. The failure label in the first test also relies on it being
// empty to print "(en)".
const std::map<std::string, std::string> kEnglish{};
const std::map<std::string, std::string> kGerman{{"LANGUAGE", "de"}};

TEST_F(Language, CommandsSpeakTheReadersLanguage) {
  struct Row {
    std::vector<std::string> args;
    std::string english, german;  // standard output, or standard error when the command fails
  } rows[] = {
      {{"quarantine"}, "No open quarantine cases.\n", "Keine offenen Quarantäne-Fälle.\n"},
      {{"quarantine", "show", "zzzz"}, "no quarantine case \"zzzz\"\n", "kein Quarantäne-Fall \"zzzz\"\n"},
      {{"quarantine", "restore"}, "usage: wyvernmoat quarantine restore <id>\n",
       "usage: wyvernmoat quarantine restore <id>\n"},
      {{"help", "re-enroll"}, "usage: wyvernmoat re-enroll\n\nThe same as 'wyvernmoat enroll'.\n",
       "usage: wyvernmoat re-enroll\n\nDasselbe wie 'wyvernmoat enroll'.\n"},
      {{"timeline"},
       "Remote-controlled changes \u2014 last reported state:\n  (no events recorded yet)\n\nHistory (newest first):\n",
       "Ferngesteuerte Änderungen \u2014 zuletzt gemeldeter Ist-Zustand:\n"
       "  (noch keine Ereignisse aufgezeichnet)\n\nVerlauf (neueste zuerst):\n"},
      {{"egress"},
       "No request has been sent to the management backend (the only requests this ledger lists).\n"
       "Evaluations: not known (the daemon has not said). Requests to a local model or an on-premises server "
       "are not in this ledger.\n",
       "Kein Egress protokolliert \u2014 der Daemon hat (noch) nicht nach Hause telefoniert.\n"
       "Bewertungen: nicht bekannt (der Daemon hat es nicht gemeldet). Anfragen an ein lokales Modell oder "
       "einen On-Premises-Server stehen nicht in diesem Protokoll.\n"},
  };
  for (const auto& r : rows) {
    // Each row runs twice, once per language, and the pair keeps each locale next to the text it
    // must produce.
    for (const auto& [locale, want] : {std::pair{kEnglish, r.english}, std::pair{kGerman, r.german}}) {
      auto got = Wm(r.args, locale);
      // The exit status picks the stream, so a failing command that wrote its message to standard
      // output would show up as a mismatch.
      EXPECT_EQ(got.status == 0 ? got.out : got.err, want) << r.args[0] << (locale.empty() ? " (en)" : " (de)");
    }
  }
}

TEST_F(Language, ACaseReadsInEitherLanguage) {
  const std::string id = MakeCase();
  const std::string path = dir_ / "proj/CLAUDE.md";
  // The time is set when the case is created, so it is read back from the store's file instead of
  // being written into the expected text.
  const std::string ts = decisions::Store(dir_ / "data/vault/decisions.jsonl").All().value()[id].Ts;

  EXPECT_EQ(Wm({"quarantine", "list"}, kGerman).out,
            "Offene Quarantäne-Fälle: 1\n  " + id + "  [danger=0.90 threat=-]  " + path +
                "\n\n'wyvernmoat quarantine show|restore|discard <id>' zum Auflösen.\n");
  EXPECT_EQ(Wm({"quarantine", "list"}, kEnglish).out,
            "1 open quarantine case:\n  " + id + "  [danger=0.90 threat=-]  " + path +
                "\n\n'wyvernmoat quarantine show|restore|discard <id>' settles an open case.\n");

  const std::string de = Wm({"quarantine", "show", id}, kGerman).out;
  // Only the labels are translated; the status and the stored reason read the same in both
  // languages. A prefix is compared because the text after the quarantined content is not checked
  // here.
  EXPECT_TRUE(de.starts_with("Fall " + id + "\n  Pfad:    " + path + "\n  Status:  pending\n  Zeit:    " + ts +
                             "\n  Danger:  0.90\n  Grund:   evaluated as dangerous\n\n"
                             "--- quarantänierter Inhalt (9 Bytes) ---\ngood\nbad\n\n"))
      << de;
  const std::string en = Wm({"quarantine", "show", id}, kEnglish).out;
  EXPECT_TRUE(en.starts_with("Case " + id + "\n  Path:    " + path + "\n  Status:  pending\n  Time:    " + ts +
                             "\n  Danger:  0.90\n  Reason:  evaluated as dangerous\n\n"
                             "--- quarantined content (9 bytes) ---\ngood\nbad\n\n"))
      << en;

  // Restoring settles the case, so it has to follow the list and show checks, which need it open.
  auto restored = Wm({"quarantine", "restore", id}, kGerman);
  EXPECT_EQ(restored.out, "Fall " + id + " wiederhergestellt: " + path + "\n") << restored.err;
  // The stored reason is English; each reader sees it in their language.
  auto audit = vault_->AuditEntries();
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->back().Reason, "restored locally (wyvernmoat quarantine restore)");
  // Comparing the end leaves the start of the line open and requires the restore to be the last
  // entry.
  EXPECT_TRUE(Wm({"log"}, kGerman).out.ends_with(
      "[decision_applied] " + path + " \u2014 lokal wiederhergestellt (wyvernmoat quarantine restore)\n"));
  EXPECT_TRUE(Wm({"log"}, kEnglish).out.ends_with(
      "[decision_applied] " + path + " \u2014 restored locally (wyvernmoat quarantine restore)\n"));
  // A second restore of the same id must fail, and its message shows that the first one moved the
  // case from pending to applied.
  EXPECT_EQ(Wm({"quarantine", "restore", id}, kGerman).err, "Fall " + id + " ist nicht offen (Status applied)\n");
}

// An audit log written by an older version holds German reasons: a known one reads in the
// reader's language, anything else as it was stored.
TEST_F(Language, AnOlderGermanReasonStillReads) {
  for (const char* reason : {"lokal verworfen (wyvernmoat quarantine discard)", "etwas Eigenes"}) {
    vault::AuditEntry e;
    e.Action = "decision_discarded";
    e.Path = dir_ / "proj/CLAUDE.md";
    e.Reason = reason;
    ASSERT_TRUE(vault_->AppendAudit(e));
  }
  // Both entries are in one log, so each is searched for by its dash, reason and line end instead
  // of comparing the whole output.
  const std::string en = Wm({"log"}, kEnglish).out;
  EXPECT_NE(en.find(" \u2014 discarded locally (wyvernmoat quarantine discard)\n"), std::string::npos) << en;
  EXPECT_NE(en.find(" \u2014 etwas Eigenes\n"), std::string::npos) << en;
  const std::string de = Wm({"log"}, kGerman).out;
  EXPECT_NE(de.find(" \u2014 lokal verworfen (wyvernmoat quarantine discard)\n"), std::string::npos) << de;
}

// The usual locale variables choose, as for any program: a German LANG or LC_MESSAGES gives
// German, LC_ALL wins over LANG, and a language without a catalogue or the C locale gives English.
TEST_F(Language, TheLocaleVariablesChoose) {
  // LANGUAGE is a priority list: "fr:de" passes over French, which has no catalogue, and takes
  // German, while "fr" alone has nothing left to try and ends in English.
  struct {
    std::map<std::string, std::string> locale;
    std::string want;
  } cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "Keine offenen Quarantäne-Fälle.\n"},
      {{{"LC_MESSAGES", "de_DE.UTF-8"}}, "Keine offenen Quarantäne-Fälle.\n"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}}, "No open quarantine cases.\n"},
      {{{"LANGUAGE", "fr"}}, "No open quarantine cases.\n"},
      {{{"LANGUAGE", "fr:de"}}, "Keine offenen Quarantäne-Fälle.\n"},
      {{{"LANG", "C.UTF-8"}}, "No open quarantine cases.\n"},
  };
  for (const auto& c : cases) {
    auto r = Wm({"quarantine", "list"}, c.locale);
    // The label shows the first variable in key order, so the row with two variables is reported
    // as LANG. It also means each row needs at least one variable.
    EXPECT_EQ(r.out, c.want) << c.locale.begin()->first << "=" << c.locale.begin()->second;
  }
}

}  // namespace
}  // namespace wm
