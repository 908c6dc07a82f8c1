#include <gtest/gtest.h>
#include <unistd.h>

#include "addons/focusreader/src/focusreader.hpp"
#include "platform/accessibility/backend.hpp"
#include "platform/accessibility/desktop.hpp"

namespace focusreader {
namespace {

// Another application of the fake desktop: any pid but ours.
const int kEditor = ::getpid() + 1;

class Elements : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop::useFakeDesktop());
    desktop::reset();
    desktop::setTrusted(true);
  }
  void TearDown() override { desktop::reset(); }

  static desktop::Field field(std::u16string value, std::string subrole = "") {
    desktop::Field f;
    f.subrole = std::move(subrole);
    f.value = std::move(value);
    return f;
  }
};

TEST_F(Elements, ACutValueNeverSplitsASurrogatePair) {
  // "ab", U+1F600 as two code units, "cd".
  desktop::focusField(kEditor, "emoji", field(u"ab\U0001F600cd"));
  struct Case {
    std::int64_t maxChars;
    TextKeep keep;
    std::string value;
  };
  const Case cases[] = {
      {3, TextKeep::start, "ab"},
      {4, TextKeep::start, "ab\xF0\x9F\x98\x80"},
      {3, TextKeep::end, "cd"},
      {4, TextKeep::end,
       "\xF0\x9F\x98\x80"
       "cd"},
      {0, TextKeep::end,
       "ab\xF0\x9F\x98\x80"
       "cd"},
  };
  auto read = readFocusedElement(kEditor, 1000, 3);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text.value, "ab");
  EXPECT_EQ(read->text.numberOfCharacters, 6);
  for (const auto& c : cases) {
    auto state = readElementState(read->token, 1000, c.maxChars, c.keep);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->hasValue);
    EXPECT_EQ(state->value, c.value) << c.maxChars << (c.keep == TextKeep::end ? " end" : " start");
  }
}

TEST_F(Elements, APasswordFieldsTokenNeverReadsItsText) {
  desktop::focusField(kEditor, "password", field(u"hunter2", "AXSecureTextField"));
  auto read = readFocusedElement(kEditor, 1000, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->identity.subrole, "AXSecureTextField");
  EXPECT_FALSE(read->text.hasValue);
  EXPECT_EQ(read->text.value, "");
  EXPECT_EQ(read->text.numberOfCharacters, -1);
  auto state = readElementState(read->token, 1000, 0, TextKeep::start);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->hasValue);
  auto written = setElementText(read->token, "AXValue", "secret", 1000, 0);
  EXPECT_TRUE(written.ok);
  ASSERT_TRUE(written.after);
  EXPECT_FALSE(written.after->hasValue);
  EXPECT_EQ(desktop::field(kEditor, "password")->value, u"secret");
}

TEST_F(Elements, ATokenReadsNothingOnceItsFieldBecomesAPasswordField) {
  desktop::focusField(kEditor, "login", field(u"hunter2"));
  auto read = readFocusedElement(kEditor, 1000, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text.value, "hunter2");
  // The same field, its text now hidden: a form's "show password" switched off.
  desktop::focusField(kEditor, "login", field(u"hunter2", "AXSecureTextField"));
  auto state = readElementState(read->token, 1000, 3, TextKeep::end);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->hasValue);
  EXPECT_EQ(state->value, "");
  EXPECT_FALSE(state->selectionPresent);
  EXPECT_EQ(state->numberOfCharacters, -1);
  for (const char* attribute : {"AXValue", "AXSelectedText"}) {
    auto written = setElementText(read->token, attribute, "hunter3", 1000, 0);
    EXPECT_TRUE(written.ok) << attribute;
    ASSERT_TRUE(written.after);
    EXPECT_FALSE(written.after->hasValue) << attribute;
    EXPECT_EQ(written.after->numberOfCharacters, -1) << attribute;
  }
  EXPECT_EQ(desktop::field(kEditor, "login")->value, u"hunter3hunter3");
  // Shown again, the field still holds what the token saw as a password.
  desktop::focusField(kEditor, "login", field(u"hunter2"));
  EXPECT_FALSE(readElementState(read->token, 1000, 0, TextKeep::start)->hasValue);
  EXPECT_FALSE(setElementText(read->token, "AXValue", "x", 1000, 0).after->hasValue);
  // A token taken on the shown field reads it.
  auto again = readFocusedElement(kEditor, 1000, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text.value, "x");
}

TEST_F(Elements, ACutFollowsTheCountsClaimAndNeverNeedsTheWholeValue) {
  // A count the application claims, true or not, places the cut; a value
  // without a usable count keeps no end.
  struct Case {
    std::optional<std::int64_t> count;
    TextKeep keep;
    bool hasValue;
    std::string value;
    std::int64_t numberOfCharacters;
  };
  const Case cases[] = {
      {std::nullopt, TextKeep::start, true, "abc", 10},
      {std::nullopt, TextKeep::end, true, "hij", 10},
      {5, TextKeep::start, true, "abc", 5},
      {5, TextKeep::end, true, "cde", 5},
      {2, TextKeep::end, true, "ab", 2},
      {-1, TextKeep::start, true, "abc", -1},
      {-1, TextKeep::end, false, "", -1},
  };
  for (const auto& c : cases) {
    auto f = field(u"abcdefghij");
    f.numberOfCharacters = c.count;
    desktop::focusField(kEditor, "claims", f);
    auto read = readFocusedElement(kEditor, 1000, 0);
    ASSERT_TRUE(read);
    auto state = readElementState(read->token, 1000, 3, c.keep);
    ASSERT_TRUE(state);
    std::string what = std::to_string(c.count.value_or(10)) + (c.keep == TextKeep::end ? " end" : " start");
    EXPECT_EQ(state->hasValue, c.hasValue) << what;
    EXPECT_EQ(state->value, c.value) << what;
    EXPECT_EQ(state->numberOfCharacters, c.numberOfCharacters) << what;
  }
}

TEST_F(Elements, TokensVerifyTheirElementUntilReleased) {
  desktop::focusField(kEditor, "first", field(u"one"));
  auto read = readFocusedElement(kEditor, 1000, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->token.rfind("ax-", 0), 0u);
  auto same = verifyElement(read->token, kEditor, 1000);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->sameElement);

  desktop::focusField(kEditor, "second", field(u"two"));
  auto moved = verifyElement(read->token, kEditor, 1000);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->sameElement);

  releaseElement(read->token);
  EXPECT_FALSE(verifyElement(read->token, kEditor, 1000));
  EXPECT_FALSE(readElementState(read->token, 1000, 0, TextKeep::start));
  EXPECT_EQ(setElementText(read->token, "AXValue", "x", 1000, 0).error, "unknown-token");
}

TEST_F(Elements, NothingIsReadFromOurOwnProcessOrAnApplicationWithoutFocus) {
  desktop::focusField(::getpid(), "own", field(u"mine"));
  EXPECT_FALSE(readFocusedElement(::getpid(), 1000, 0));
  desktop::focusField(kEditor, "name", field(u"x"));
  desktop::clearFocus(kEditor);
  EXPECT_FALSE(readFocusedElement(kEditor, 1000, 0));
}

TEST_F(Elements, ARefusedWriteNamesTheError) {
  auto refusing = field(u"kept");
  refusing.refuseWrites = -25200;
  desktop::focusField(kEditor, "name", refusing);
  auto read = readFocusedElement(kEditor, 1000, 0);
  ASSERT_TRUE(read);
  auto written = setElementText(read->token, "AXValue", "new", 1000, 0);
  EXPECT_FALSE(written.ok);
  EXPECT_EQ(written.error, "ax-error--25200");
  ASSERT_TRUE(written.after);
  EXPECT_EQ(written.after->value, "kept");
}

TEST(PlatformStrings, AnUnpairedSurrogateReadsEmptyAndAZeroEndsTheText) {
  EXPECT_EQ(CFStringToStd(u"ab"), "ab");
  EXPECT_EQ(CFStringToStd(std::u16string(u"a") + char16_t(0xD800)), "");
  EXPECT_EQ(CFStringToStd(std::u16string(u"a") + char16_t(0xDC00) + u"b"), "");
  EXPECT_EQ(CFStringToStd(std::u16string(u"ab\0cd", 5)), "ab");
}

}  // namespace
}  // namespace focusreader
