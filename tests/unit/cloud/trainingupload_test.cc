#include "cloud/trainingupload.h"

#include <gtest/gtest.h>

#include "cloud/auth.h"
#include "core/json.h"
#include "fakes/backend.h"
#include "fakes/tls_cert.h"
#include "protect/diff.h"
#include "testutil.h"

namespace wm {
namespace {

const std::string kAlnum36 = "R8hZq2LmN4pW6xY0aB3cD5eF7gH9iJ1kL3mN";

// One secret of each redaction rule's kind, as it would sit in a poisoned file, with the part that
// must never leave the machine.
struct Secret {
  std::string text, needle;
};
const std::vector<Secret>& Secrets() {
  static const std::vector<Secret> s = {
      {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBkeyMaterialLine1\n-----END EC PRIVATE KEY-----",
       "MHcCAQEEIBkeyMaterialLine1"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36P",
       "SflKxwRJSMeKKF2QT4fwpMeJf36P"},
      {"sk-ant-api03abcdefghijklmnop1234", "api03abcdefghijklmnop1234"},
      {"ghp_" + kAlnum36, kAlnum36},
      {"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqr", "11ABCDEFG0123456789_abcdefghijklmnopqr"},
      {"xoxb-1234567890-AbCdEfGhIjKl", "1234567890-AbCdEfGhIjKl"},
      {"AKIAIOSFODNN7EXAMPLE", "IOSFODNN7EXAMPLE"},
      {"AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI", "SyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI"},
      {"sk_live_4eC39HqLyjWDarjtT1zdp7dc", "4eC39HqLyjWDarjtT1zdp7dc"},
      {"whsec_Zq2LmN4pW6xY0aB3cD5e", "Zq2LmN4pW6xY0aB3cD5e"},
      {"Authorization: Bearer tok3nTok3nTok3n", "tok3nTok3nTok3n"},
      {"git clone https://deploy:hunterPw9@git.example.com/x", "hunterPw9"},
      {"password: correcthorse", "correcthorse"},
      {"see /home/zoltan/notes", "zoltan"},
      {R"(see C:\Users\Bobbington\notes)", "Bobbington"},
      {"mail mallory.q@corp.example.org", "mallory.q"},
      {"IBAN DE89 3704 0044 0532 0130 00", "0532 0130"},
      {"card 4111 1111 1111 1111", "4111 1111"},
      {"host 10.20.30.40", "10.20.30.40"},
      {"call +49 170 9876543", "9876543"},
      {"sha 0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"word qwertyuiopasdfghjklzxcvbnmqwertyuiopasdf", "qwertyuiopasdfghjklzxcvbnm"},
  };
  return s;
}

class TrainingUpload : public ::testing::Test {
 protected:
  TrainingUpload() {
    fake_.SetEnrollment("app-1", "code-1");
    http::Options opts{.extra_ca_pem = test::SharedCert("ca").cert_pem};
    manager_ = std::make_shared<auth::Manager>("app-1", fake_.url() + "/", dir_ / "credentials", opts);
    EXPECT_TRUE(manager_->Enroll(Context::Background(), "code-1", "linux", "v1", {}).has_value());
    client_.emplace(fake_.url(), manager_, nullptr, "v1", opts);
  }
  void Observe(const std::string& added, const std::string& path = "/home/zoltan/p/CLAUDE.md") {
    spool_.Observe(
        training::Observation{diff::Build(path, "", added), "revert", training::kSourceLocal, {}, {}});
  }
  Status Upload() { return trainingupload::UploadOnce(Context::Background(), spool_, *client_); }

  test::TempDir dir_;
  test::FakeBackend fake_;
  std::shared_ptr<auth::Manager> manager_;
  std::optional<backend::HTTP> client_;
  training::Spool spool_{dir_ / "data"};
};

TEST_F(TrainingUpload, NoSecretReachesTheSpoolOrTheUpload) {
  std::string added;
  for (const auto& s : Secrets()) added += s.text + "\n";
  Observe(added);
  ASSERT_EQ(*spool_.ApproveAll(), 1u);
  ASSERT_TRUE(Upload());
  auto sent = fake_.ReceivedAt("/ingestTraining");
  ASSERT_EQ(sent.size(), 1u);
  const std::string spooled = test::ReadFile(dir_ / "data/training-uploaded.jsonl");
  for (const auto& s : Secrets()) {
    EXPECT_EQ(sent[0].body.find(s.needle), std::string::npos) << s.text;
    EXPECT_EQ(spooled.find(s.needle), std::string::npos) << s.text;
  }
  auto body = ParseJSON(sent[0].body);
  ASSERT_TRUE(body);
  const Json& sample = (*body)["samples"][0];
  EXPECT_EQ(sample["path"], "/home/[REDACTED:user]/p/CLAUDE.md");
  EXPECT_EQ(sample["action"], "revert");
  EXPECT_NE(sample["added"].get<std::string>().find("[REDACTED:privatekey]"), std::string::npos);
  EXPECT_EQ(spool_.Count().approved, 0u);
  EXPECT_EQ(spool_.Count().uploaded, 1u);
}

TEST_F(TrainingUpload, BatchesOf200AndAFailureKeepsTheSamplesApproved) {
  ASSERT_TRUE(Upload());  // nothing approved: nothing sent
  EXPECT_TRUE(fake_.ReceivedAt("/ingestTraining").empty());
  for (int i = 0; i < 205; ++i) Observe("line " + std::to_string(i) + "\n");
  ASSERT_EQ(*spool_.ApproveAll(), 205u);
  fake_.SetReply("/ingestTraining", test::Reply{.status = 500, .body = "{}"});
  EXPECT_FALSE(Upload());
  EXPECT_EQ(spool_.Count().approved, 205u);
  fake_.SetReply("/ingestTraining", test::Reply{.status = 200, .body = "{}"});
  ASSERT_TRUE(Upload());
  EXPECT_EQ(spool_.Count().approved, 5u);
  EXPECT_EQ(spool_.Count().uploaded, 200u);
  ASSERT_TRUE(Upload());
  EXPECT_EQ(spool_.Count().uploaded, 205u);
}

}  // namespace
}  // namespace wm
