#include "core/i18n.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <string>

#include "testutil.h"

namespace wm {
namespace {

// A catalogue made for the test, compiled with msgfmt and bound in place of the program's own.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string po = dir_ / "test.po";
    test::WriteFile(po,
                    "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
                    "\"Plural-Forms: nplurals=2; plural=(n != 1);\\n\"\n\n"
                    "msgid \"{} of {}\"\nmsgstr \"{1} von {0}\"\n\n"
                    "msgid \"broken {}\"\nmsgstr \"kaputt {} {}\"\n\n"
                    "msgid \"{} case\"\nmsgid_plural \"{} cases\"\nmsgstr[0] \"{} Fall\"\nmsgstr[1] \"{} Fälle\"\n");
    test::MkdirAll(dir_ / "xx/LC_MESSAGES");
    auto r = test::Run("/usr/bin/msgfmt", {"-o", dir_ / "xx/LC_MESSAGES/wyvernmoat.mo", po});
    ASSERT_EQ(r.status, 0) << r.err;
    i18n::BindCatalogue(dir_.path());
    ::setenv("LANGUAGE", "xx", 1);
    ASSERT_NE(::setlocale(LC_MESSAGES, "C.UTF-8"), nullptr);
  }
  void TearDown() override {
    ::unsetenv("LANGUAGE");
    ::setlocale(LC_MESSAGES, "C");
  }
  test::TempDir dir_;
};

TEST_F(Catalogue, TranslatesFormatsAndFallsBack) {
  struct {
    std::string got, want;
  } cases[] = {
      // A translation may take the arguments in another order.
      {Trf("{} of {}", "a", "b"), "b von a"},
      // A translation that does not format costs nothing: the English text is used.
      {Trf("broken {}", 7), "broken 7"},
      // A message without a translation stays English.
      {Trf("missing {}", 1), "missing 1"},
      {TrNf("{} case", "{} cases", 1, 1), "1 Fall"},
      {TrNf("{} case", "{} cases", 3, 3), "3 Fälle"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace wm
