#include "TamselUI/kit/controls/NativeTextDrawing.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeHostPairs_test_support.hpp"
#include "common/testing/cpu_time.hpp"
#include "common/url/public_suffix.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/text_layout.hpp"

namespace tamsel_ui {
namespace {

using testing::KitTest;

struct TextView : ui::testing::Flipped {
  using Flipped::Flipped;
  std::string text;
  bool fades = false;
  bool keepsEnd = false;
  ui::TextAlignment alignment = ui::TextAlignment::left;
  ui::Rect box;
  void draw(ui::GraphicsContext&, const ui::Rect&) override {
    if (keepsEnd)
      drawNativeTextKeepingEnd(text, box, ui::Font::systemFont(13), ui::Color::black());
    else
      drawNativeText(text, box, ui::Font::systemFont(13), ui::Color::black(), alignment, fades);
  }
};

struct NativeTextTest : KitTest {
  std::shared_ptr<TextView> view = std::make_shared<TextView>(ui::Rect{0, 0, 200, 40});
  void SetUp() override {
    KitTest::SetUp();
    openWindow({200, 40});
    root->addSubview(view);
  }
  std::shared_ptr<ui::Bitmap> draw(std::string text, ui::Rect box, bool fades) {
    view->text = std::move(text);
    view->box = box;
    view->fades = fades;
    return render();
  }
  // Darkest ink (0 white … 1 black) in one column of the render.
  static double columnInk(const ui::Bitmap& b, int x) {
    double darkest = 0;
    for (int y = 0; y < b.height(); ++y) darkest = std::max(darkest, 1 - channel(b.pixel(x, y), 16));
    return darkest;
  }
};

constexpr const char* kLongLine = "Downloads, bookmarks and every history entry";

TEST_F(NativeTextTest, AnOverlongLineEndsInAnEllipsisOrAFade) {
  ui::Rect box{10, 10, 150, 20};
  auto ellipsis = draw(kLongLine, box, false);
  expectGolden(*ellipsis, "native_text_ellipsis.png");
  auto faded = draw(kLongLine, box, true);
  expectGolden(*faded, "native_text_fade.png");
  // Nothing past the box either way.
  EXPECT_EQ(ink(*ellipsis, {161, 0, 39, 40}), 0);
  EXPECT_EQ(ink(*faded, {161, 0, 39, 40}), 0);
  // The fade starts at 82 % of the width: full ink before it, almost none at the edge.
  double before = 0, edge = 0;
  for (int x = 10; x < 10 + 0.8 * 150; ++x) before = std::max(before, columnInk(*faded, x));
  for (int x = 158; x < 160; ++x) edge = std::max(edge, columnInk(*faded, x));
  EXPECT_GT(before, 0.9);
  EXPECT_LT(edge, 0.15);
  // The ellipsed line keeps full-strength ink up to its last glyphs.
  double tail = 0;
  for (int x = 140; x < 160; ++x) tail = std::max(tail, columnInk(*ellipsis, x));
  EXPECT_GT(tail, 0.6);
}

bool samePixels(const ui::Bitmap& a, const ui::Bitmap& b) {
  return a.width() == b.width() && a.height() == b.height() &&
         std::equal(a.data(), a.data() + a.width() * a.height(), b.data());
}

TEST_F(NativeTextTest, ALineThatFitsDrawsUnchangedCentredAtItsMeasuredHeight) {
  auto plain = draw("Fits", {10, 0, 150, 40}, false);
  auto faded = draw("Fits", {10, 0, 150, 40}, true);
  EXPECT_GT(ink(*plain, {0, 0, 200, 40}), 20);
  EXPECT_TRUE(samePixels(*plain, *faded));
  // A rectangle twice as tall with the same middle draws the very same line.
  auto tight = draw("Fits", {10, 10, 150, 20}, false);
  EXPECT_TRUE(samePixels(*plain, *tight));
  // No width, nothing drawn.
  EXPECT_EQ(ink(*draw(kLongLine, {10, 10, 0, 20}, false), {0, 0, 200, 40}), 0);
}

// A line shows no more than its rectangle's width: a page's label of 50,000
// tabs (a name, a badge, a key) costs about what 50,000 spaces cost, and four
// times the tabs about four times the time, in every way a line is drawn.
// Measuring the whole line without a width once cost 25 times the spaces'
// time at 20,000 tabs and grew with the square of the run.
TEST_F(NativeTextTest, ARunOfTabsDrawsInAboutTheTimeOfSpaces) {
  struct Case {
    const char* name;
    ui::TextAlignment alignment;
    bool fades;
    bool keepsEnd;
  } cases[] = {
      {"ellipsis", ui::TextAlignment::left, false, false},
      {"centred", ui::TextAlignment::center, false, false},
      {"fading", ui::TextAlignment::left, true, false},
      {"keeping its end", ui::TextAlignment::left, false, true},
  };
  auto line = [](const char* unit, int count) {
    return "a" + std::string(static_cast<std::size_t>(count), *unit) + "b";
  };
  const std::string spaces = line(" ", 50'000), tabs = line("\t", 50'000), fewerTabs = line("\t", 12'500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view->alignment = c.alignment;
    view->keepsEnd = c.keepsEnd;
    auto drawing = [&](const std::string& text) {
      return [&] { EXPECT_GT(ink(*draw(text, {10, 10, 150, 20}, c.fades), {0, 0, 200, 40}), 0); };
    };
    // Tabs cost 1.2 to 2 times the spaces on an idle machine, up to 4.2
    // times under a full suite's load (lines of about 10 ms); the fault
    // cost 25 times at 20,000 tabs and more at 50,000.
    const auto againstSpaces = testing_support::fastest_in_turns(drawing(spaces), drawing(tabs), 5);
    EXPECT_LT(againstSpaces.ratio(), 8) << againstSpaces.small_ms << " ms for spaces, " << againstSpaces.large_ms
                                        << " ms for tabs";
    const auto overSizes = testing_support::fastest_in_turns(drawing(fewerTabs), drawing(tabs), 3);
    EXPECT_LT(overSizes.ratio(), 8) << overSizes.small_ms << " ms, then " << overSizes.large_ms << " ms";
  }
}

// A host name too long for its line keeps its end: the registrable domain.
TEST_F(NativeTextTest, KeepingTheEndShowsTheLastCharacters) {
  const std::string start = "login.bank.example.com." + std::string(170, 'x') + ".";
  view->keepsEnd = true;
  auto attacker = draw(start + "attacker-site.example", {10, 10, 150, 20}, false);
  auto bank = draw(start + "bank-example.test", {10, 10, 150, 20}, false);
  EXPECT_FALSE(samePixels(*attacker, *bank));
  EXPECT_EQ(ink(*bank, {161, 0, 39, 40}), 0);
  // The end a line can show, whatever the text's length.
  EXPECT_EQ(nativeTextEnd("short.example", 150, 13), "short.example");
  for (std::size_t length : {1'000u, 100'000u}) {
    std::string end = nativeTextEnd(std::string(length, 'x') + ".bank-example.test", 150, 13);
    EXPECT_TRUE(end.starts_with("\xE2\x80\xA6")) << length;
    EXPECT_TRUE(end.ends_with("x.bank-example.test")) << length;
    EXPECT_LT(end.size(), 80u) << length;
  }
  // One line: what follows a line break is the end, and shows.
  EXPECT_EQ(nativeTextEnd("bank.test\nattacker.example\r\xE2\x80\xA8x", 150, 13), "bank.test attacker.example  x");
  // Whole characters only.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";  // é
  std::string end = nativeTextEnd(accents, 40, 13);
  EXPECT_EQ((end.size() - 3) % 2, 0u);
  EXPECT_TRUE(end.ends_with("\xC3\xA9"));
  // A width measured no further than its limit.
  const double tabsWidth = nativeTextWidth(std::string(50'000, '\t'), ui::Font::systemFont(9), 264);
  EXPECT_LE(tabsWidth, 264);
  EXPECT_GT(tabsWidth, 200);
  EXPECT_NEAR(nativeTextWidth("Fits", ui::Font::systemFont(13), 264),
              ui::measureText("Fits", ui::Font::systemFont(13)).width, 0.01);
}

// Two host names whose registrable domains differ never draw alike, at any
// width a surface gives them: a registrable domain wider than the line is
// drawn smaller down to the legible size and past it on more lines, never
// cut; only the labels before it are. The box is as tall as the lines, as
// the surfaces make it.
TEST_F(NativeTextTest, AHostNameKeepsItsWholeRegistrableDomainAtEveryWidth) {
  openWindow({200, 300});
  root->addSubview(view);
  view->setFrame({0, 0, 200, 300});
  view->keepsEnd = true;
  for (const auto& pair : testing::everyNativeHostPair())
    for (double width : {24.0, 60.0, 102.0, 150.0, 180.0}) {
      SCOPED_TRACE(pair.other + " in " + std::to_string(width));
      auto box = [&](const std::string& host) {
        const double height = nativeHostHeight(nativeHostLine(host, width, ui::Font::systemFont(13)));
        EXPECT_LT(height, 280);
        return ui::Rect{10, 10, width, std::max(20.0, std::ceil(height))};
      };
      auto one = draw(pair.one, box(pair.one), false);
      auto other = draw(pair.other, box(pair.other), false);
      EXPECT_FALSE(samePixels(*one, *other));
      EXPECT_EQ(ink(*other, {11 + width, 0, 189 - width, 300}), 0);
    }
  const struct {
    const char* host;
    const char* end;
  } ends[] = {
      {"login.bank.example", "bank.example"},
      {"a.b.example.co.uk", "example.co.uk"},
      {"shop.example.com.au", "example.com.au"},
      {"www.someone.pages.dev", "someone.pages.dev"},
      {"www.evil.xn--b-5ga.telemark.no", "evil.xn--b-5ga.telemark.no"},
      {"www.evil.bø.telemark.no", "evil.bø.telemark.no"},
      {"example.", "example."},
      {"localhost", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"[2001:db8::1]", "[2001:db8::1]"},
  };
  for (const auto& e : ends) EXPECT_EQ(nativeRegistrableEnd(e.host), e.end) << e.host;
}

// Past the legible size a host is never shrunk further, and its registrable
// domain is never cut: it is shown whole, at that size, on as many lines as
// it needs, each no wider than the line; only the labels in front of it go,
// and the mark of their going is the layout's. A label of 63 characters
// once drew at 2.92 points beside a partner, and fifteen punycode labels at
// 0.77.
TEST(NativeHostLine, PastTheLegibleSizeTheRegistrableDomainWrapsWhole) {
  const std::string ellipsis = "\xE2\x80\xA6";
  for (const auto& pair : testing::everyNativeHostPair())
    for (const std::string& host : {pair.one, pair.other})
      for (double size : {11.0, 12.0, 13.0})
        for (double width : {24.0, 60.0, 102.0, 150.0, 232.0}) {
          SCOPED_TRACE(host + " at " + std::to_string(size) + " in " + std::to_string(width));
          const ui::Font font = ui::Font::systemFont(size);
          const NativeHostLine shown = nativeHostLine(host, width, font);
          EXPECT_GE(shown.font.size, kNativeLegibleHostSize);
          EXPECT_LE(shown.font.size, size);
          std::string joined;
          std::size_t lines = 1;
          for (char c : testing::withoutOrderMarks(shown.text)) {
            if (c == '\n')
              ++lines;
            else
              joined += c;
          }
          EXPECT_EQ(lines > 1, shown.wraps);
          const std::string domain = nativeHostText(url::registrable_domain(host));
          if (joined.starts_with(ellipsis)) {
            // Cut in front: what is left holds the whole registrable domain.
            EXPECT_TRUE(joined.ends_with(domain)) << joined;
            EXPECT_TRUE(nativeHostText(host).ends_with(joined.substr(ellipsis.size()))) << joined;
          } else {
            EXPECT_EQ(joined, nativeHostText(host));
          }
          if (shown.wraps) {
            EXPECT_EQ(shown.font.size, kNativeLegibleHostSize);
            std::size_t at = 0;
            while (at <= shown.text.size()) {
              const std::size_t end = std::min(shown.text.find('\n', at), shown.text.size());
              EXPECT_LE(nativeTextWidth(shown.text.substr(at, end - at), shown.font, width + 100), width);
              at = end + 1;
            }
          }
        }
  // The issue's own: a label of 63 characters beside a partner, and fifteen
  // punycode labels, each readable.
  const std::string label62 = std::string(58, 'v') + "-abc";
  const NativeHostLine partner = nativeHostLine("b" + label62 + ".com", 102, ui::Font::systemFont(12));
  EXPECT_TRUE(partner.wraps);
  EXPECT_EQ(partner.font.size, 9);
  std::string punycode;
  for (int i = 0; i < 15; ++i) punycode += "xn--80ak6aa92e.";
  const NativeHostLine labels = nativeHostLine(punycode + "com", 102, ui::Font::systemFont(12));
  EXPECT_GE(labels.font.size, 9);
  std::string labelsText = labels.text;
  std::erase(labelsText, '\n');
  EXPECT_EQ(labelsText, "\xE2\x80\xA6xn--80ak6aa92e.com");
}

// What a host holds that draws nothing, or as something else, shows as an
// escape: a leading ellipsis passed for the cut's own mark, and a line or
// paragraph separator, a next line, a tab or a no-break space at the end of
// a host drew as nothing at all.
TEST_F(NativeTextTest, OnlyACutPutsItsMarkInFrontAndNothingInAHostDrawsAsNothing) {
  const std::string domain = "secure-login-verification-center-account-update.com";
  const struct {
    std::string one, other;
  } pairs[] = {
      {"\xE2\x80\xA6" + domain, "login." + domain}, {"bank.example\xE2\x80\xA8", "bank.example"},
      {"bank.example\xE2\x80\xA9", "bank.example"}, {"bank.example\xC2\x85", "bank.example"},
      {"bank.example\t", "bank.example"},           {"bank.example\xC2\xA0", "bank.example"},
      {"bank.example\xEF\xBF\xBC", "bank.example"}, {"bank.example\x80", "bank.example"},
  };
  view->keepsEnd = true;
  for (const auto& pair : pairs)
    for (double width : {150.0, 180.0}) {
      SCOPED_TRACE(pair.other + " in " + std::to_string(width));
      auto one = draw(pair.one, {10, 10, width, 20}, false);
      auto other = draw(pair.other, {10, 10, width, 20}, false);
      EXPECT_FALSE(samePixels(*one, *other));
    }
  EXPECT_EQ(nativeHostText("\xE2\x80\xA6"
                           "a%b\t.example\x80\xE2\x80"),
            "%E2%80%A6a%25b%09.example%80%E2%80");
  EXPECT_EQ(nativeHostText("b\xC3\xB8.telemark.no"), "b\xC3\xB8.telemark.no");
  EXPECT_EQ(nativeHostText("\xE6\x9D\xB1\xE4\xBA\xAC.jp"), "\xE6\x9D\xB1\xE4\xBA\xAC.jp");
}

// Where a host's end is kept, a byte that belongs to no UTF-8 character
// counts as a character of its own: 20,000 bytes that only continue a
// character once counted as none, and the whole text was kept and drawn.
TEST(NativeHostLine, EveryByteThatIsNoUtf8CountsAsACharacter) {
  const std::string bytes(20'000, '\x80');
  const std::string end = nativeTextEnd(bytes + "evil.example", 150, 13);
  EXPECT_TRUE(end.ends_with("evil.example"));
  EXPECT_LT(end.size(), 100u);
  // Bytes that start a character never finished count one each too.
  EXPECT_LT(nativeTextEnd(std::string(20'000, '\xE2') + "evil.example", 150, 13).size(), 100u);
  // Well-formed characters still count whole.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
  const std::string kept = nativeTextEnd(accents, 40, 13);
  EXPECT_EQ((kept.size() - 3) % 2, 0u);
  EXPECT_LT(kept.size(), 60u);
  // A host line of such bytes shows a host name's worth.
  const NativeHostLine shown = nativeHostLine(bytes + "evil.example", 150, ui::Font::systemFont(13));
  EXPECT_TRUE(shown.text.ends_with("evil.example"));
  EXPECT_LT(shown.text.size(), 1'000u);
}

// What draws nothing, or reorders what follows, must not let two hosts whose
// registrable domains differ draw alike where a row keeps a host's end (site
// options, history): a right-to-left override draws "moc.knab" as
// "bank.com", default-ignorable characters and a blank braille cell after
// "bank.com" draw as nothing, and combining accents (fifty fit a label of
// 63 ASCII characters) count as characters where the line's end is kept, so
// the letter before them is cut while the line fits.
TEST_F(NativeTextTest, HostsThatDifferOnlyInWhatDrawsNothingDrawApart) {
  openWindow({300, 60});
  root->addSubview(view);
  view->setFrame({0, 0, 300, 60});
  view->keepsEnd = true;
  std::string accents, spaces;
  for (int i = 0; i < 50; ++i) accents += "\xCC\x81";
  for (int i = 0; i < 80; ++i) spaces += "\xE2\x80\x8B";
  const struct {
    std::string one, other;
  } pairs[] = {
      {"\xE2\x80\xAEmoc.knab", "bank.com"},              // right-to-left override
      {"\xE2\x80\xAEmoc.knab\xE2\x80\xAC", "bank.com"},  // the same, closed
      {"bank.com\xE2\x80\x8B", "bank.com"},              // zero-width space
      {"ba\xE2\x80\x8Bnk.com", "bank.com"},              // inside a label
      {"bank.com\xE2\x80\x8D", "bank.com"},              // zero-width joiner
      {"bank.com\xE2\x80\x8E", "bank.com"},              // left-to-right mark
      {"bank.com\xC2\xAD", "bank.com"},                  // soft hyphen
      {"bank.com\xCD\x8F", "bank.com"},                  // combining grapheme joiner
      {"bank.com\xE2\x81\xA0", "bank.com"},              // word joiner
      {"bank.com\xEF\xBB\xBF", "bank.com"},              // byte order mark
      {"bank.com\xEF\xB8\x8F", "bank.com"},              // variation selector
      {"bank.com\xF3\xA0\x80\xA0", "bank.com"},          // tag space
      {"bank.com\xE2\xA0\x80", "bank.com"},              // blank braille cell
      {"x" + accents + "bcdef.com", "q" + accents + "bcdef.com"},
      {"a" + spaces + "xample.com", "b" + spaces + "xample.com"},
  };
  for (const auto& pair : pairs)
    for (double width : {102.0, 150.0}) {
      SCOPED_TRACE(pair.one + " in " + std::to_string(width));
      ASSERT_NE(url::registrable_domain(pair.one), url::registrable_domain(pair.other));
      // The box is as tall as the lines, as the surfaces make it: what shows
      // as escapes may take several.
      auto box = [&](const std::string& host) {
        const double height = nativeHostHeight(nativeHostLine(host, width, ui::Font::systemFont(13)));
        return ui::Rect{10, 10, width, std::max(20.0, std::ceil(height))};
      };
      auto one = draw(pair.one, box(pair.one), false);
      auto other = draw(pair.other, box(pair.other), false);
      EXPECT_FALSE(samePixels(*one, *other));
    }
}

// What a host line shows of each kind of character that draws nothing,
// reorders, draws blank, joins into another character or stacks: the
// character's bytes as %XX, never the character. Letters, digits, marks an
// ordinary name needs and composed letters show as themselves.
TEST(NativeHostLine, WhatDrawsNothingReordersOrJoinsShowsAsEscapes) {
  const struct {
    const char* host;
    const char* shown;
  } cases[] = {
      // Default-ignorable code points, bidi controls, isolates and marks.
      {"a\u00ADb", "a%C2%ADb"},
      {"a\u034Fb", "a%CD%8Fb"},
      {"a\u061Cb", "a%D8%9Cb"},
      {"a\u200Bb\u200Cc\u200Dd\u200Ee\u200Ff", "a%E2%80%8Bb%E2%80%8Cc%E2%80%8Dd%E2%80%8Ee%E2%80%8Ff"},
      {"\u202Amoc\u202B\u202C\u202D\u202E", "%E2%80%AAmoc%E2%80%AB%E2%80%AC%E2%80%AD%E2%80%AE"},
      {"a\u2060\u2064\u2066\u2069b", "a%E2%81%A0%E2%81%A4%E2%81%A6%E2%81%A9b"},
      {"a\uFE0F\uFEFFb", "a%EF%B8%8F%EF%BB%BFb"},
      {"a\U000E0020\U000E0101b", "a%F3%A0%80%A0%F3%A0%84%81b"},
      {"a\u180Eb\u17B4c", "a%E1%A0%8Eb%E1%9E%B4c"},
      // What draws blank.
      {"a\u2800b\u3164c\uFFA0d\u115Fe", "a%E2%A0%80b%E3%85%A4c%EF%BE%A0d%E1%85%9Fe"},
      // Other formatting characters, private and unassigned code points.
      {"a\u0600b", "a%D8%80b"},
      {"a\uE000b\U000F0000c", "a%EE%80%80b%F3%B0%80%80c"},
      {"a\u0378b", "a%CD%B8b"},
      // Letters that compose into another: "e" and an accent draw as "é",
      // conjoining Hangul letters as their syllable, a sign as its letter.
      {"cafe\u0301.com", "cafe%CC%81.com"},
      {"\u1100\u1161.com", "%E1%84%80%E1%85%A1.com"},
      {"\u212Bngstrom.com", "%E2%84%ABngstrom.com"},
      // A mark that strikes through, one on nothing, an enclosing one.
      {"bo\u0338.no", "bo%CC%B8.no"},
      {"\u0301a.-\u0301", "%CC%81a.-%CC%81"},
      {"a\u20DDb", "a%E2%83%9Db"},
      // A mark after a digit or any other character that is no letter: it
      // draws where it would on the letter beside them.
      {"a1\u0301.com", "a1%CC%81.com"},
      {"\u05D1"
       "1\u05B0.com",
       "%D7%911%D6%B0.com"},
      {"a_\u0301.com", "a_%CC%81.com"},
      // Marks past three on one letter, and every one after an escape.
      {"x\u0301\u0301\u0301\u0301\u0301", "x\u0301\u0301\u0301%CC%81%CC%81"},
      {"x\u0301\u034F\u0301", "x\u0301%CD%8F%CC%81"},
      // What an ordinary name needs shows as written.
      {"caf\u00E9.com", "caf\u00E9.com"},
      {"vi\u1EC7t.vn", "vi\u1EC7t.vn"},
      {"x\u0323\u0302.com", "x\u0323\u0302.com"},
      {"\u0915\u094D\u0937\u093F.in", "\u0915\u094D\u0937\u093F.in"},
      {"\u0E01\u0E38\u0E49.th", "\u0E01\u0E38\u0E49.th"},
      {"\uAC00.kr", "\uAC00.kr"},
      {"b\u00F8.telemark.no", "b\u00F8.telemark.no"},
  };
  for (const auto& c : cases) EXPECT_EQ(nativeHostText(c.host), c.shown) << c.host;
}

// A label shows as written when its letters are in one script, or Latin
// beside the mixes Japanese, Chinese and Korean names use; one that mixes
// others, or is written only in letters of another script that draw as
// Latin ones, shows in its ASCII form, each label by itself.
TEST(NativeHostLine, ALabelMixingScriptsOrPassingForLatinShowsInItsAsciiForm) {
  const struct {
    const char* host;
    const char* shown;
  } cases[] = {
      // As written.
      {"caf\u00E9.com", "caf\u00E9.com"},
      {"vi\u1EC7t.vn", "vi\u1EC7t.vn"},
      {"\u0915\u094D\u0937\u093F.in", "\u0915\u094D\u0937\u093F.in"},
      {"\u0E01\u0E38\u0E49.th", "\u0E01\u0E38\u0E49.th"},
      {"\uAC00.kr", "\uAC00.kr"},
      {"b\u00F8.telemark.no", "b\u00F8.telemark.no"},
      {"example\u30B7\u30E7\u30C3\u30D7\u306E\u6771\u4EAC.jp", "example\u30B7\u30E7\u30C3\u30D7\u306E\u6771\u4EAC.jp"},
      {"example\u4E2D\u6587\u3105.tw", "example\u4E2D\u6587\u3105.tw"},
      {"example\uD55C\uAD6D\u4E2D.kr", "example\uD55C\uAD6D\u4E2D.kr"},
      {"\u043F\u0440\u0438\u043C\u0435\u0440-2.com",
       "\u043F\u0440\u0438\u043C\u0435\u0440-2.com"},  // not all lookalikes
      {"\u03B5\u03BB\u03BB\u03AC\u03B4\u03B1.gr", "\u03B5\u03BB\u03BB\u03AC\u03B4\u03B1.gr"},
      {"xn--exmplebank-0qi.com", "xn--exmplebank-0qi.com"},  // already ASCII: kept as written
      // In ASCII form: a mix of scripts.
      {"ex\u0430mplebank.com", "xn--exmplebank-0qi.com"},
      {"examplebank-l\u03BFgin.com", "xn--examplebank-lgin-9sl.com"},
      {"h\u0585me-examplebank.com", "xn--hme-examplebank-q1q.com"},
      {"\uAC00\u30AB.jp", "xn--lcky728a.jp"},  // Hangul beside Katakana
      {"\u0430pple.examplebank.com", "xn--pple-43d.examplebank.com"},
      {"examplebank.\u0430pple.com", "examplebank.xn--pple-43d.com"},
      // Whole labels of Latin lookalikes in one script, accents included.
      {"\u0440\u0430\u0440\u0430\u0443\u0430.com", "xn--80aaa5dbt.com"},
      {"\u0455\u0441\u043E\u0440\u0435-24.com", "xn---24-qdd8bmf3n.com"},
      {"\u0435\u0445\u0430m\u0440\u04CF\u0435.com", "xn--m-7sboc8c1a38g.com"},  // with a Latin m
      {"\u03BF\u03BD\u03BF.com", "xn--yxadb.com"},
      // A mixed label holding an escape shows every character past ASCII escaped.
      {"ex\u0430mple\u200Bbank.com", "ex%D0%B0mple%E2%80%8Bbank.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(nativeHostText(c.host), c.shown) << c.host;
}

// The cut that keeps a line's end counts characters, and marks take no
// width: a line is taken only when what follows its mark holds the whole
// registrable domain, at every width and size.
TEST(NativeHostLine, ACutLineIsTakenOnlyWhenItHoldsTheWholeDomain) {
  std::string marked;
  for (int i = 0; i < 15; ++i) marked += "j\u0301\u0301\u0301";
  for (const std::string& host : {"a" + marked + ".com", "www.a" + marked + ".com"})
    for (double size : {11.0, 12.0, 13.0})
      for (double width : {60.0, 102.0, 150.0, 232.0}) {
        SCOPED_TRACE(host + " at " + std::to_string(size) + " in " + std::to_string(width));
        const NativeHostLine shown = nativeHostLine(host, width, ui::Font::systemFont(size));
        std::string joined = shown.text;
        std::erase(joined, '\n');
        EXPECT_TRUE(joined.ends_with("a" + marked + ".com")) << joined;
      }
}

// A host's labels draw in its order, left to right, each right-to-left
// label right to left by itself: a line holding one starts with a
// left-to-right mark, and the label (or what a cut or break leaves of it)
// is a right-to-left isolate. "א.com" drew as "com.א", and "a.א.1.com" as
// "a.1.א.com". A line without one is given to the layout as it is.
TEST(NativeHostLine, LabelsDrawInTheHostsOrderEachRightToLeftOneByItself) {
  const std::string mark = "\u200E", isolate = "\u2067", end = "\u2069";
  const struct {
    std::string host, shown;
  } cases[] = {
      {"\u05D0.com", mark + isolate + "\u05D0" + end + ".com"},
      {"com.\u05D0", mark + "com." + isolate + "\u05D0" + end},
      {"a.\u05D0.1.com", mark + "a." + isolate + "\u05D0" + end + ".1.com"},
      {"a.\u0661.\u05D0.com", mark + "a." + isolate + "\u0661" + end + "." + isolate + "\u05D0" + end + ".com"},
      {"\u05E9\u05DC\u05D5\u05DD-2.co.il", mark + isolate + "\u05E9\u05DC\u05D5\u05DD-2" + end + ".co.il"},
      {"bank.example", "bank.example"},
      {"caf\u00E9-1.com", "caf\u00E9-1.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(nativeHostLine(c.host, 400, ui::Font::systemFont(13)).text, c.shown) << c.host;
  // What a cut leaves of a label, and every line of a label past the
  // legible size, is isolated by itself.
  std::string hebrew;
  for (int i = 0; i < 60; ++i) hebrew += "\u05D0\u05D1\u05D2";
  for (double width : {24.0, 60.0, 102.0}) {
    SCOPED_TRACE(width);
    const NativeHostLine cut = nativeHostLine("www." + hebrew + ".x.com", width, ui::Font::systemFont(13));
    std::string joined = cut.text;
    std::erase(joined, '\n');
    EXPECT_TRUE(joined.ends_with("x.com")) << cut.text;
    const NativeHostLine wrapped = nativeHostLine(hebrew + ".com", width, ui::Font::systemFont(13));
    EXPECT_TRUE(wrapped.wraps);
    for (const NativeHostLine& shown : {cut, wrapped}) {
      std::size_t at = 0;
      while (at < shown.text.size()) {
        const std::size_t lineEnd = std::min(shown.text.find('\n', at), shown.text.size());
        const std::string line = shown.text.substr(at, lineEnd - at);
        if (line.find("\u05D0") != std::string::npos || line.find("\u05D1") != std::string::npos ||
            line.find("\u05D2") != std::string::npos) {
          EXPECT_TRUE(line.starts_with(mark)) << line;
          EXPECT_NE(line.find(isolate), std::string::npos) << line;
        }
        at = lineEnd + 1;
      }
    }
  }
}

// A label holding right-to-left letters or Arabic digits shows as written
// when it holds only those letters, digits of one kind, hyphens and marks:
// Hebrew and Arabic names stay legible. One with anything else, which the
// algorithm may order as another label, shows in its ASCII form, or, with an
// escape, every character past ASCII escaped.
TEST(NativeHostLine, ARightToLeftLabelShowsAsWrittenOnlyWhenNoOtherDrawsAlike) {
  const struct {
    const char* host;
    const char* shown;
  } cases[] = {
      {"\u05E9\u05DC\u05D5\u05DD.co.il", "\u05E9\u05DC\u05D5\u05DD.co.il"},
      {"\u0645\u062B\u0627\u0644.\u0625\u062E\u062A\u0628\u0627\u0631",
       "\u0645\u062B\u0627\u0644.\u0625\u062E\u062A\u0628\u0627\u0631"},
      {"\u05D0-1.com", "\u05D0-1.com"},
      {"\u0628\u0661\u0662.com", "\u0628\u0661\u0662.com"},
      {"\u0628\u06F4\u06F5\u06F6.com", "\u0628\u06F4\u06F5\u06F6.com"},  // Persian four to six: their own shapes
      {"\u0661\u0662.com", "\u0661\u0662.com"},
      {"\u05E9\u05B8\u05DC.com", "\u05E9\u05B8\u05DC.com"},  // with a point
      {"\u0643\u062A\u0628.com", "\u0643\u062A\u0628.com"},
      {"\u0628\u064A\u062A.com", "\u0628\u064A\u062A.com"},
      // Letters and digits that draw as another letter or digit that shows
      // as written: Extended Arabic-Indic one and two (as Arabic-Indic
      // ones), also alone and after Latin letters, keheh (kaf), Farsi yeh
      // (yeh), holam haser for vav (holam), dotless feh, meteg.
      {"\u0628\u06F1\u06F2.com", "xn--ngb61bd.com"},
      {"\u06F1\u06F2.com", "xn--embc.com"},
      {"bank\u06F1.com", "xn--bank-yzg.com"},
      {"\u06A9\u062A\u0628.com", "xn--ngbd49a.com"},
      {"\u0628\u06CC\u062A.com", "xn--ngbe99b.com"},
      {"\u05D5\u05BA\u05D1.com", "xn--idb0ck.com"},
      {"\u06A1\u0628.com", "xn--ngb5v.com"},
      {"\u05D0\u05BD.com", "xn--ldb1b.com"},
      // Digits of two sets, whatever their bidirectional class: Arabic-Indic
      // and Extended Arabic-Indic, European and Extended Arabic-Indic,
      // European and Devanagari.
      {"\u0661\u06F4.com", "xn--9hb80a.com"},
      {"\u0628"
       "1\u06F4.com",
       "xn--1-0mc72d.com"},
      {"\u0915"
       "1\u0967.in",
       "xn--1-tud1w.in"},
      // Punctuation and signs of the right-to-left classes: maqaf, sof pasuq,
      // the Arabic full stop and decimal separator, the Hebrew plus sign.
      {"\u05D0\u05BE\u05D1.com", "xn--mdb9ae.com"},
      {"\u05D0\u05C3\u05D1.com", "xn--rdbze.com"},
      {"\u0628\u06D4\u0646.com", "xn--ngb4d0v.com"},
      {"\u0661\u066B\u0662.com", "xn--9hbc0a.com"},
      {"\u05D0\uFB29\u05D1.com", "xn--4dbc7359p.com"},
      // European and Arabic digits in one label; neutrals.
      {"\u05D0"
       "1\u0661-1.com",
       "xn--1-1-ppe04e.com"},
      {"\u0628"
       "1\u0661-1.com",
       "xn--1-1-rze00a.com"},
      {"\u05D0_\u05D1.com", "xn--_-zhce.com"},
      {"\u05D0!.com", "xn--!-zhc.com"},
      // With an escape.
      {"\u05D0\u200B\u05D1.com", "%D7%90%E2%80%8B%D7%91.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(nativeHostText(c.host), c.shown) << c.host;
}

// Letters of scripts newer than the layout's list of scripts (Osage, Newa,
// Adlam) are laid out and drawn: a sanitized build once stopped on the
// script value the layout read for them.
TEST_F(NativeTextTest, LettersOfScriptsNewerThanTheLayoutsListDraw) {
  view->keepsEnd = true;
  for (const char* host :
       {"\U000104B0\U000104B1\U000104B2.com", "\U00011400\U00011401.com", "\U0001E900\U0001E901.com"}) {
    SCOPED_TRACE(host);
    EXPECT_GT(ink(*draw(host, {10, 10, 150, 20}, false), {0, 0, 200, 40}), 0);
    EXPECT_GT(nativeTextWidth(host, ui::Font::systemFont(13), 500), 0);
  }
}

// Attack on the right-to-left host rule: pairs of host names whose
// registrable domains differ and that draw pixel for pixel alike on the
// kit's host line (nativeHostLine, as the tab card, site options, history
// and the fullscreen warning draw it), at every width. Each pair passes the
// rule as written: one script, digits of one bidirectional kind.
struct HostsDrawnAlike : NativeTextTest {
  // Apart: more than `fewest` pixels differ (none, by default).
  void expectEveryPairApart(const std::vector<std::pair<std::string, std::string>>& pairs, int fewest = 0) {
    openWindow({300, 60});
    root->addSubview(view);
    view->setFrame({0, 0, 300, 60});
    view->keepsEnd = true;
    for (const auto& [one, other] : pairs)
      for (double width : {102.0, 150.0, 232.0}) {
        SCOPED_TRACE(one + " beside " + other + " in " + std::to_string(width));
        ASSERT_NE(url::registrable_domain(one), url::registrable_domain(other));
        auto box = [&](const std::string& host) {
          const double height = nativeHostHeight(nativeHostLine(host, width, ui::Font::systemFont(13)));
          return ui::Rect{10, 10, width, std::max(20.0, std::ceil(height))};
        };
        auto a = draw(one, box(one), false);
        auto b = draw(other, box(other), false);
        EXPECT_GT(ink(*a, {0, 0, 300, 60}), 0);
        ASSERT_TRUE(a->width() == b->width() && a->height() == b->height());
        int differing = 0;
        for (int y = 0; y < a->height(); ++y)
          for (int x = 0; x < a->width(); ++x) differing += a->pixel(x, y) != b->pixel(x, y);
        EXPECT_GT(differing, fewest);
      }
  }
};

// Shows a fault (disabled): Arabic-Indic digits (U+0660-U+0669, class AN)
// and Extended Arabic-Indic digits (U+06F0-U+06F9, class EN, so "European"
// to the rule) are two kinds the rule lets stand, each alone in a label, yet
// zero, one, two, three, seven, eight and nine draw with the same glyphs:
// "١٢٣.com" and "۱۲۳.com" are two registrable domains drawn identically, as
// are an Arabic word followed by either kind. Both are valid in a name.
TEST_F(HostsDrawnAlike, ArabicIndicAndExtendedArabicIndicDigitsDrawApart) {
  expectEveryPairApart({
      {"\u0661\u0662\u0663.com", "\u06F1\u06F2\u06F3.com"},
      {"\u0628\u0661.com", "\u0628\u06F1.com"},
      {"\u0627\u0644\u0661\u0662\u0663.com", "\u0627\u0644\u06F1\u06F2\u06F3.com"},
      {"\u0645\u062B\u0627\u0644\u0661\u0662.com", "\u0645\u062B\u0627\u0644\u06F1\u06F2.com"},
      {"\u0661\u0660\u0667\u0668\u0669.com", "\u06F1\u06F0\u06F7\u06F8\u06F9.com"},
      {"bank.\u0661\u0662.com", "bank.\u06F1\u06F2.com"},
  });
}

// Shows a fault (disabled): letters and marks of one script that draw
// alike, or all but alike, where the rule shows the label as written (one
// script, nothing but right-to-left letters and marks). Arabic yeh (U+064A)
// and Farsi yeh (U+06CC), kaf (U+0643) and keheh (U+06A9) share their
// joined shapes; alef maksura (U+0649) and Farsi yeh, heh (U+0647) and ae
// (U+06D5) their final ones; heh and heh doachashmee (U+06BE) their first
// one; Hebrew holam (U+05B9) and holam haser for vav (U+05BA) draw one dot.
// Each pair drew identically; feh (U+0641) and dotless feh (U+06A1) joined,
// sheva (U+05B0) and meteg (U+05BD), qamats (U+05B8) and qamats qatan
// (U+05C7) differed in 2 to 12 pixels of the line.
TEST_F(HostsDrawnAlike, RightToLeftLettersAndMarksOfOneShapeDrawApart) {
  expectEveryPairApart({
      {"\u0628\u064A\u062A.com", "\u0628\u06CC\u062A.com"},
      {"\u0643\u062A\u0628.com", "\u06A9\u062A\u0628.com"},
      {"\u0628\u0649.com", "\u0628\u06CC.com"},
      {"\u0628\u0647.com", "\u0628\u06D5.com"},
      {"\u0647\u0628.com", "\u06BE\u0628.com"},
      {"\u05D5\u05B9\u05D1.com", "\u05D5\u05BA\u05D1.com"},
  });
  // All but alike: a few pixels of a whole line.
  expectEveryPairApart(
      {
          {"\u0641\u0628.com", "\u06A1\u0628.com"},
          {"\u05D0\u05B0.com", "\u05D0\u05BD.com"},
          {"\u05D1\u05B8\u05D9\u05EA.com", "\u05D1\u05C7\u05D9\u05EA.com"},
      },
      40);
}

// Shows a fault (disabled): a Hebrew point after a digit. The rule admits
// marks anywhere but at a label's start or after a hyphen or dot, and a
// point after a digit joins the digit's run (it takes the digit's class),
// yet draws where the point on the letter beside the run would: "ב1ְ" and
// "בְ1" draw identically, and so do 26 pairs of labels of up to four of
// "א", "ב", "1", "2", "-" and the sheva (U+05B0). Each is a valid name.
TEST_F(HostsDrawnAlike, AHebrewPointAfterADigitDrawsApartFromOneOnItsLetter) {
  expectEveryPairApart({
      {"\u05D1"
       "1\u05B0.com",
       "\u05D1\u05B0"
       "1.com"},
      {"\u05D0"
       "12\u05B0.com",
       "\u05D0\u05B0"
       "12.com"},
      {"\u05D0"
       "1\u05B0\u05D1.com",
       "\u05D0\u05B0"
       "1\u05D1.com"},
      {"www.\u05D1\u05D1"
       "2\u05B0.com",
       "www.\u05D1\u05D1\u05B0"
       "2.com"},
  });
}

// Shows a lesser fault (disabled): the rule admits by bidirectional class,
// so punctuation of the right-to-left classes passes for letters and shows
// as written: the Hebrew maqaf (U+05BE), a hyphen at the letters' top,
// drew "א־ב.com" within 20 pixels of "א-ב.com"; sof pasuq (U+05C3, a colon),
// paseq (U+05C0, a bar), the Arabic full stop (U+06D4) and semicolon
// (U+061B) and the Syriac full stops (U+0700-U+0702) likewise. None is
// valid in a name, so no registry hands out such a host.
TEST(NativeHostLine, RightToLeftPunctuationShowsInItsAsciiForm) {
  for (const char* host : {"\u05D0\u05BE\u05D1.com", "\u05D0\u05C3\u05D1.com", "\u05D0\u05C0\u05D1.com",
                           "\u0628\u06D4\u0646.com", "\u0628\u061B\u0646.com", "\u0722\u0702\u0723.com"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(nativeHostText(host).starts_with("xn--")) << nativeHostText(host);
  }
}

// Shows a lesser fault (disabled): where the layout cuts a line's start
// inside a right-to-left label that starts the line, its ellipsis takes the
// label's direction and draws in the middle of the line, between what is
// left of the label and the dot after it ("مثال….١٢.example.com"), not at
// the line's start as every other cut draws it ("… יכל.22.example.com").
// The registrable domain stays whole; what is left of the label reads as a
// whole label with a mark after it.
TEST_F(NativeTextTest, TheMarkOfACutRightToLeftLabelDrawsAtTheLinesStart) {
  openWindow({300, 60});
  root->addSubview(view);
  view->setFrame({0, 0, 300, 60});
  std::string arabic, hebrew;
  for (int i = 0; i < 4; ++i) arabic += "\u0645\u062B\u0627\u0644";
  for (int i = 0; i < 6; ++i) hebrew += "\u05D0\u05D1\u05D2";
  const ui::Rect box{10, 10, 150, 20};
  // The mark alone, where a cut line starts.
  view->keepsEnd = false;
  auto mark = draw("\u2026", box, false);
  int last = 0;
  for (int x = 0; x < 300; ++x)
    if (columnInk(*mark, x) > 0.1) last = x;
  ASSERT_GT(last, 10);
  view->keepsEnd = true;
  for (const std::string& host : {"login." + hebrew + ".22.example.com", arabic + ".\u0661\u0662.example.com"}) {
    SCOPED_TRACE(host);
    auto cut = draw(host, box, false);
    ASSERT_NE(nativeHostLine(host, box.width(), ui::Font::systemFont(13)).text.find("example.com"), std::string::npos);
    bool same = true;
    for (int y = 0; y < cut->height(); ++y)
      for (int x = 0; x <= last + 1; ++x) same = same && cut->pixel(x, y) == mark->pixel(x, y);
    EXPECT_TRUE(same);
  }
}

TEST(NativeLabel, WrapsByWordsInTheForegroundColour) {
  auto label = nativeLabel("Hello there");
  EXPECT_EQ(label->stringValue(), "Hello there");
  EXPECT_EQ(label->font(), ui::Font::systemFont(13, ui::FontWeight::regular));
  EXPECT_TRUE(label->textColor().identical(tamselForeground()));
  EXPECT_FALSE(label->isSelectable());
  EXPECT_FALSE(label->isEditable());
  EXPECT_EQ(label->lineBreakMode(), ui::LineBreakMode::wordWrapping);
  EXPECT_EQ(label->maximumNumberOfLines(), 0);
  EXPECT_EQ(nativeLabel("Bold", 15, ui::FontWeight::semibold)->font(),
            ui::Font::systemFont(15, ui::FontWeight::semibold));
}

// Hex colours

}  // namespace
}  // namespace tamsel_ui
