// Long texts: a word without a break opportunity (a URL, a base64 blob)
// wraps in time linear in its length, and where only part of a text can
// show (below a height limit, past an ellipsis at the end) only that part is
// laid out, with the same picture as the whole text gives.

#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/testing/cpu_time.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/text_layout.hpp"

namespace ui {
namespace {

// The letters of a base64 blob, without its slashes and pluses (which allow a break).
std::string word(std::size_t length) {
  static constexpr char kLetters[] = "QWxhZGRpbjpvcGVuIHNlc2FtZQ0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out(length, ' ');
  for (std::size_t i = 0; i < length; ++i) out[i] = kLetters[(i * 7) % (sizeof kLetters - 1)];
  return out;
}

std::string words(std::size_t length) {
  std::string out;
  while (out.size() < length) out += "lorem ipsum dolor sit amet, consectetur ";
  return out.substr(0, length);
}

// What a layout draws into a picture of the given height (y down).
std::vector<uint32_t> picture(const TextLayout& layout, int width, int height) {
  Bitmap bitmap(width, height);
  cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(bitmap.data()),
                                                           CAIRO_FORMAT_ARGB32, width, height, bitmap.stride());
  cairo_t* cr = cairo_create(s);
  layout.drawAtOrigin(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  cairo_surface_destroy(s);
  return {bitmap.data(), bitmap.data() + static_cast<std::size_t>(width) * height};
}

AttributedString plain(const std::string& text) { return AttributedString(text, {.font = Font::systemFont(12)}); }

TEST(LongText, AWordWithoutABreakWrapsInTimeLinearInItsLength) {
  TextLayoutOptions wrap;
  wrap.width = 206;
  wrap.lineBreakMode = LineBreakMode::wordWrapping;
  const AttributedString once = plain(word(12'000)), fourfold = plain(word(48'000));
  auto lay = [&](const AttributedString& text) { return [&] { EXPECT_GT(TextLayout(text, wrap).lineCount(), 100); }; };
  // Four times the text: linear work takes about four times as long, quadratic sixteen.
  const auto times = testing_support::fastest_in_turns(lay(once), lay(fourfold));
  EXPECT_LT(times.ratio(), 8) << times.small_ms << " ms, then " << times.large_ms << " ms";
}

struct ShownCase {
  const char* name;
  std::string text;
  TextLayoutOptions options;
};

TEST(LongText, BelowAHeightLimitNothingIsLaidOutAndWhatShowsIsTheSame) {
  TextLayoutOptions wrap;
  wrap.width = 206;
  wrap.lineBreakMode = LineBreakMode::wordWrapping;
  TextLayoutOptions chars = wrap;
  chars.lineBreakMode = LineBreakMode::charWrapping;
  TextLayoutOptions limited = wrap;
  limited.maximumNumberOfLines = 4;
  TextLayoutOptions centred = wrap;
  centred.alignment = TextAlignment::center;
  const std::vector<ShownCase> cases = {
      {"a long word", word(20'000), wrap},
      {"words", words(20'000), wrap},
      {"words broken anywhere", words(20'000), chars},
      {"paragraphs", words(3'000) + "\n\n" + word(9'000) + "\nlast", wrap},
      {"a line limit", word(20'000), limited},
      {"centred", words(20'000), centred},
      {"marks", std::string(4'000, 'e') + "\xCC\x81" + word(8'000), wrap},
      {"right to left", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D " + words(20'000), wrap},
      {"no letter before the cut", std::string(8'000, '7') + " word", wrap},
  };
  for (const auto& c : cases) {
    const TextLayout whole(plain(c.text), c.options);
    for (int height : {16, 100, 1000}) {
      TextLayoutOptions bounded = c.options;
      bounded.maximumHeight = height;
      const TextLayout shown(plain(c.text), bounded);
      // Above the limit the two draw the same.
      EXPECT_EQ(picture(shown, 220, height), picture(whole, 220, height)) << c.name << " at " << height;
      EXPECT_LE(shown.lineCount(), whole.lineCount()) << c.name;
      EXPECT_GE(shown.size().height, std::min<double>(height, whole.size().height)) << c.name << " at " << height;
      EXPECT_LE(shown.size().height, height + 20) << c.name << " at " << height;
      EXPECT_LE(shown.size().width, whole.size().width) << c.name;
      EXPECT_EQ(shown.baseline(), whole.baseline()) << c.name;
    }
  }
}

TEST(LongText, PastAnEllipsisAtTheEndNothingIsLaidOut) {
  // A text cut short draws what the first few thousand characters of it draw.
  TextLayoutOptions tail;
  tail.width = 200;
  tail.lineBreakMode = LineBreakMode::truncatingTail;
  TextLayoutOptions twoLines;
  twoLines.width = 200;
  twoLines.lineBreakMode = LineBreakMode::wordWrapping;
  twoLines.maximumNumberOfLines = 2;
  const std::vector<ShownCase> cases = {
      {"one line", word(100'000), tail},
      {"one line of words", words(100'000), tail},
      {"two lines", word(100'000), twoLines},
      {"two lines of words", words(100'000), twoLines},
      // Each paragraph keeps its lines: the cut must not lose the second.
      {"a paragraph after", word(100'000) + "\nthe end", tail},
      {"a paragraph after two lines", words(100'000) + "\nthe end", twoLines},
  };
  for (const auto& c : cases) {
    std::string start = c.text.substr(0, 3'000);
    if (auto end = c.text.find('\n'); end != std::string::npos) start += c.text.substr(end);
    const TextLayout layout(plain(c.text), c.options);
    const TextLayout reference(plain(start), c.options);
    EXPECT_TRUE(layout.isEllipsized()) << c.name;
    EXPECT_EQ(layout.lineCount(), reference.lineCount()) << c.name;
    EXPECT_EQ(layout.size().height, reference.size().height) << c.name;
    EXPECT_EQ(picture(layout, 220, 80), picture(reference, 220, 80)) << c.name;
  }
}

TEST(LongText, WhatCannotShowCostsTimeLinearInItsLengthAtMost) {
  TextLayoutOptions field;
  field.width = 206;
  field.lineBreakMode = LineBreakMode::wordWrapping;
  field.maximumHeight = 1000;
  TextLayoutOptions tail;
  tail.width = 200;
  tail.lineBreakMode = LineBreakMode::truncatingTail;
  for (const auto& options : {field, tail}) {
    const AttributedString once = plain(word(100'000)), fourfold = plain(word(400'000));
    auto lay = [&](const AttributedString& text) { return [&] { TextLayout(text, options).size(); }; };
    const auto times = testing_support::fastest_in_turns(lay(once), lay(fourfold));
    EXPECT_LT(times.ratio(), 8) << times.small_ms << " ms, then " << times.large_ms << " ms";
  }
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// ---- texts that long words do not describe ------------------------------------------

struct LongKind {
  const char* name;
  std::string start;  // once, before the repeats
  std::string piece;  // repeated
};

// Runs of tabs (tabs hold no break opportunity worth cutting at), composed
// characters of any length (a letter with marks, jamo of one syllable, an
// emoji sequence), and many paragraphs.
const std::vector<LongKind>& longKinds() {
  static const std::vector<LongKind> kinds = {
      {"tabs", "", "\t"},
      {"tabs between words", "", "ab\t"},
      {"tabs, then the words", "", "\t"},
      {"marks on one letter", "e", "\xCC\x81"},
      {"leading jamo", "", "\xE1\x84\x80"},
      {"an emoji sequence", "\xF0\x9F\x91\xA8", "\xE2\x80\x8D\xF0\x9F\x91\xA8"},
      {"line feeds", "", "a\n"},
      {"carriage returns", "", "a\r"},
      {"both", "", "a\r\n"},
  };
  return kinds;
}

std::string longText(const LongKind& kind, std::size_t repeats) {
  std::string out = kind.start;
  out.reserve(kind.start.size() + kind.piece.size() * repeats + 32);
  for (std::size_t i = 0; i < repeats; ++i) out += kind.piece;
  if (std::string_view(kind.name) == "tabs, then the words") out += "example.test is fullscreen.";
  return out;
}

// Four times the text: linear work takes about four times as long, quadratic sixteen.
void expectLinear(const TextLayoutOptions& options, const char* what, std::size_t repeats = 1'500) {
  for (const auto& kind : longKinds()) {
    const AttributedString once = plain(longText(kind, repeats)), fourfold = plain(longText(kind, 4 * repeats));
    auto lay = [&](const AttributedString& text) {
      return [&] {
        const TextLayout layout(text, options);
        EXPECT_GT(layout.size().height, 0);
        Bitmap bitmap(220, 60);
        cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(bitmap.data()),
                                                                 CAIRO_FORMAT_ARGB32, 220, 60, bitmap.stride());
        cairo_t* cr = cairo_create(s);
        layout.drawAtOrigin(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(s);
      };
    };
    // Five turns: the small texts take a few milliseconds, and on a slower
    // machine the fastest of three line feeds once took 9.4 times as long
    // at four times the text.
    const auto times = testing_support::fastest_in_turns(lay(once), lay(fourfold), 5);
    EXPECT_LT(times.ratio(), 8) << what << ", " << kind.name << ": " << times.small_ms << " ms, then " << times.large_ms
                                << " ms";
  }
}

// Each way a text is measured or shown, as the controls ask for it.
struct Setting {
  const char* name;
  TextLayoutOptions options;
};

TextLayoutOptions setting(double width, LineBreakMode mode, int lines = 0, double maximumHeight = 0,
                          double maximumWidth = 0) {
  TextLayoutOptions o;
  o.width = width;
  o.lineBreakMode = mode;
  o.maximumNumberOfLines = lines;
  o.maximumHeight = maximumHeight;
  o.maximumWidth = maximumWidth;
  return o;
}

// Test listings name a setting, not its bytes.
void PrintTo(const Setting& setting, std::ostream* out) { *out << setting.name; }

class EveryKind : public ::testing::TestWithParam<Setting> {};

TEST_P(EveryKind, CostsTimeLinearInItsLength) { expectLinear(GetParam().options, GetParam().name); }

INSTANTIATE_TEST_SUITE_P(
    LongText, EveryKind,
    ::testing::Values(Setting{"MeasuredOnOneLine", setting(0, LineBreakMode::clipping)},
                      Setting{"MeasuredWithinAWidth", setting(0, LineBreakMode::clipping, 0, 0, 300)},
                      Setting{"TruncatedAtItsTail", setting(200, LineBreakMode::truncatingTail, 2)},
                      Setting{"TruncatedAtItsHead", setting(200, LineBreakMode::truncatingHead, 0, 16)},
                      Setting{"WrappedBelowAHeightLimit", setting(206, LineBreakMode::wordWrapping, 0, 1000)},
                      Setting{"WrappedAtCharacters", setting(200, LineBreakMode::charWrapping, 2, 36)},
                      Setting{"WrappedWhole", setting(206, LineBreakMode::wordWrapping)}),
    [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

// A run of tabs measured without a width, in every alignment and direction:
// four times the tabs cost about four times the time, and 50,000 tabs about
// what 50,000 spaces cost. Lines that align on the widest once went to Pango
// without a width, which adds the line up again at every tab: 20,000 tabs
// cost 25 times the spaces, and twice the tabs four times the time.
TEST(LongText, AWidthlessRunOfTabsCostsTimeLinearInItInEveryAlignment) {
  struct Case {
    const char* name;
    TextAlignment alignment;
    const char* start;
  } cases[] = {
      {"natural", TextAlignment::natural, "a"},
      {"centred", TextAlignment::center, "a"},
      {"right-aligned", TextAlignment::right, "a"},
      {"justified", TextAlignment::justified, "a"},
      {"right to left", TextAlignment::natural, "\xD7\x90"},  // alef
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = [&](char unit, std::size_t count) {
      ParagraphStyle style;
      style.alignment = c.alignment;
      TextAttributes attributes;
      attributes.font = Font::systemFont(9);
      attributes.paragraphStyle = style;
      return AttributedString(c.start + std::string(count, unit) + "b", attributes);
    };
    const AttributedString spaces = text(' ', 50'000), tabs = text('\t', 50'000), fewerTabs = text('\t', 12'500);
    auto measure = [](const AttributedString& t) { return [&t] { EXPECT_GT(TextLayout(t).size().width, 0); }; };
    const auto againstSpaces = testing_support::fastest_in_turns(measure(spaces), measure(tabs), 5);
    // Tabs cost about what spaces cost idle, up to four times under a full
    // suite's load; the fault cost 25 times and more.
    EXPECT_LT(againstSpaces.ratio(), 8) << againstSpaces.small_ms << " ms for spaces, " << againstSpaces.large_ms
                                        << " ms for tabs";
    const auto overSizes = testing_support::fastest_in_turns(measure(fewerTabs), measure(tabs), 3);
    EXPECT_LT(overSizes.ratio(), 8) << overSizes.small_ms << " ms, then " << overSizes.large_ms << " ms";
  }
  // The lines are the ones Pango lays out without a width: a tab between
  // words, centred, measures what it does left-aligned.
  ParagraphStyle centred;
  centred.alignment = TextAlignment::center;
  TextAttributes attributes;
  attributes.font = Font::systemFont(13);
  const double natural = TextLayout(AttributedString("one\ttwo\nthree", attributes)).size().width;
  attributes.paragraphStyle = centred;
  EXPECT_EQ(TextLayout(AttributedString("one\ttwo\nthree", attributes)).size().width, natural);
}

// A composed character sequence shows as one glyph cell however long it
// is: a longer one draws what its first 64 characters draw, and the text
// after it stays where it was.
TEST(LongText, AComposedCharacterSequenceShowsItsFirst64Characters) {
  TextLayoutOptions natural;
  natural.lineBreakMode = LineBreakMode::clipping;
  TextLayoutOptions wrap;
  wrap.width = 206;
  wrap.lineBreakMode = LineBreakMode::wordWrapping;
  auto firstCharacters = [](const std::string& text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; at < text.size() && n < count; ++n) do
        ++at;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80);
    return text.substr(0, at);
  };
  for (const auto& kind : longKinds()) {
    const std::string name = kind.name;
    if (name != "marks on one letter" && name != "leading jamo" && name != "an emoji sequence") continue;
    const std::string sequence = longText(kind, 20'000);
    for (const auto& options : {natural, wrap}) {
      const TextLayout layout(plain("a " + sequence + " after\nthe end"), options);
      const TextLayout reference(plain("a " + firstCharacters(sequence, 64) + " after\nthe end"), options);
      EXPECT_EQ(layout.size().width, reference.size().width) << name;
      EXPECT_EQ(layout.size().height, reference.size().height) << name;
      EXPECT_EQ(layout.lineCount(), reference.lineCount()) << name;
      EXPECT_EQ(picture(layout, 220, 60), picture(reference, 220, 60)) << name;
    }
  }
  // Ordinary sequences keep every character: a letter with a few marks,
  // precomposed and composed syllables, a family emoji.
  const std::string ordinary =
      "e\xCC\x81\xCC\x82\xCC\xA3 \xED\x95\x9C\xEA\xB8\x80 \xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB "
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const TextLayout whole(plain(ordinary), natural);
  const TextLayout withoutLast(plain(ordinary.substr(0, ordinary.size() - 4)), natural);
  EXPECT_GT(whole.size().width, 0);
  EXPECT_NE(picture(whole, 220, 30), picture(withoutLast, 220, 30));
}

// Paragraphs are laid out a few at a time: what they draw is what each
// paragraph draws alone, one below the other.
TEST(LongText, ManyParagraphsDrawOneBelowTheOther) {
  std::vector<std::string> paragraphs;
  std::string text;
  const char* separators[] = {"\n", "\r\n", "\r", "\xE2\x80\xA9"};
  for (int i = 0; i < 40; ++i) {
    paragraphs.push_back(i % 7 == 3 ? "" : i % 5 == 1 ? words(120 + i) : "line " + std::to_string(i));
    text += paragraphs.back() + separators[i % 4];
  }
  paragraphs.emplace_back();  // the separator at the end leaves an empty line
  for (double spacing : {0.0, 2.0}) {
    TextLayoutOptions wrap;
    wrap.width = 206;
    wrap.lineBreakMode = LineBreakMode::wordWrapping;
    ParagraphStyle style;
    style.lineSpacing = spacing;
    AttributedString all = plain(text);
    all.setParagraphStyle(style);
    const TextLayout layout(all, wrap);
    const int height = 1400;
    Bitmap expected(220, height);
    cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(expected.data()),
                                                             CAIRO_FORMAT_ARGB32, 220, height, expected.stride());
    cairo_t* cr = cairo_create(s);
    double y = 0;
    int lines = 0;
    for (const auto& paragraph : paragraphs) {
      // A string without text holds no font: a space draws an empty line in this one.
      AttributedString one = plain(paragraph.empty() ? " " : paragraph);
      one.setParagraphStyle(style);
      const TextLayout alone(one, wrap);
      cairo_save(cr);
      cairo_translate(cr, 0, y);
      alone.drawAtOrigin(cr);
      cairo_restore(cr);
      y += alone.size().height + spacing;
      lines += alone.lineCount();
    }
    cairo_destroy(cr);
    cairo_surface_flush(s);
    cairo_surface_destroy(s);
    EXPECT_EQ(layout.lineCount(), lines) << spacing;
    EXPECT_EQ(layout.size().height, y - spacing) << spacing;
    EXPECT_EQ(picture(layout, 220, height),
              std::vector<uint32_t>(expected.data(), expected.data() + static_cast<std::size_t>(220) * height))
        << spacing;
  }
}

// A line ellipsized at its head shows its end: tabs taken out of what cannot
// show leave it as it was.
TEST(LongText, ALineTruncatedAtItsHeadShowsTheSameEndWhateverTabsItHides) {
  TextLayoutOptions head;
  head.width = 200;
  head.lineBreakMode = LineBreakMode::truncatingHead;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"start" + std::string(20'000, '\t') + "the end", "start" + std::string(60, '\t') + "the end"},
      {"x\t" + longText({"", "", "ab\t"}, 20'000) + "the end", "x\t" + longText({"", "", "ab\t"}, 60) + "the end"},
      {std::string(20'000, '\t') + "one\n" + std::string(20'000, '\t') + "two",
       std::string(60, '\t') + "one\n" + std::string(60, '\t') + "two"},
  };
  for (const auto& [text, shorter] : cases) {
    const TextLayout layout(plain(text), head), reference(plain(shorter), head);
    EXPECT_TRUE(layout.isEllipsized());
    EXPECT_EQ(layout.lineCount(), reference.lineCount());
    EXPECT_EQ(layout.size().width, reference.size().width);
    EXPECT_EQ(picture(layout, 220, 40), picture(reference, 220, 40)) << shorter;
  }
}

// A measure within limits answers the natural size where it is within them.
TEST(LongText, AWidthLimitCapsTheNaturalWidthOfWhatShows) {
  TextLayoutOptions natural;
  natural.lineBreakMode = LineBreakMode::clipping;
  struct Case {
    std::string text;
    double width, height;
  };
  const std::vector<Case> cases = {
      {"short", 300, 0},
      {words(100'000), 300, 0},
      {std::string(100'000, '\t') + "x", 300, 0},
      {"short\n" + words(500) + "\nshort", 300, 0},
      {"short\n" + words(500) + "\nshort", 300, 16},
      {"short\nshort\n" + words(500), 300, 16},
      {"a long first line of text\nb", 60, 16},
  };
  for (const auto& c : cases) {
    const TextLayout whole(plain(c.text), natural);
    TextLayoutOptions limited = natural;
    limited.maximumWidth = c.width;
    limited.maximumHeight = c.height;
    const TextLayout shown(plain(c.text), limited);
    double widest = whole.size().width;
    if (c.height > 0) {
      // The width of the lines above the limit, each alone.
      widest = 0;
      std::size_t start = 0;
      for (int line = 0; line < shown.lineCount(); ++line) {
        const std::size_t end = c.text.find('\n', start);
        widest = std::max(widest, TextLayout(plain(c.text.substr(start, end - start)), natural).size().width);
        start = end + 1;
      }
    }
    EXPECT_DOUBLE_EQ(shown.size().width, std::min(widest, c.width)) << c.text.substr(0, 40);
    if (c.height == 0) { EXPECT_EQ(shown.size().height, whole.size().height) << c.text.substr(0, 40); }
  }
}

// ---- text from outside: bidi controls and paragraph separators --------------------

std::string utf8Of(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    char buffer[6];
    out.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(static_cast<gunichar>(c), buffer)));
  }
  return out;
}

// Every way the surfaces lay a label out: one line ellipsized at either end,
// wrapped at a width (with and without a line limit), without a width.
std::vector<TextLayoutOptions> everyWayOfShowing() {
  std::vector<TextLayoutOptions> ways;
  for (LineBreakMode mode : {LineBreakMode::truncatingTail, LineBreakMode::truncatingHead, LineBreakMode::wordWrapping})
    for (double width : {0.0, 13.0, 232.0}) ways.push_back({.width = width, .lineBreakMode = mode});
  ways.push_back({.width = 232, .maximumNumberOfLines = 2, .lineBreakMode = LineBreakMode::wordWrapping});
  ways.push_back({.maximumWidth = 102});
  return ways;
}

void layOutAndDraw(const std::string& text) {
  for (const auto& options : everyWayOfShowing()) {
    const TextLayout layout(plain(text), options);
    EXPECT_GE(layout.lineCount(), 1);
    picture(layout, 240, 40);
  }
}

// Titles that once brought the host down in the system's bidirectional
// library (a separator Pango does not break paragraphs at, among isolates
// nested deep): each lays out and draws.
TEST(OutsideText, BidiIsolatesAroundAParagraphSeparatorLayOut) {
  std::u32string deep(69, U'\u2066');
  deep += U"\u0627\u20E3\u0085\u2069";
  deep += std::u32string(4, U'\u202C');
  const std::u32string titles[] = {
      deep,
      U"Title \u2067x\u001E\u2066 end",
      U"Title \u2067x\u001C\u2066 end",
      U"Title \u2067x\u001D\u2066 end",
      U"Title \u2067x\u0085\u2066 end",
      U"Title \u2067x\u2029\u2066 end",
      U"Title \u2067x\r\u2066 end\n\u2069\u2069\u202C",
      std::u32string(300, U'\u202B') + U"\u05D0\u001E" + std::u32string(300, U'\u202C'),
      std::u32string(200, U'\u2067') + std::u32string(200, U'\u202E') + U"a\u0085b" + std::u32string(400, U'\u2069'),
  };
  for (const auto& title : titles) {
    SCOPED_TRACE(utf8Of(title).substr(0, 40));
    layOutAndDraw(utf8Of(title));
  }
}

// A separator Pango does not break paragraphs at draws as a space does, and
// controls nested past a few levels, or closing nothing, draw nothing.
TEST(OutsideText, SeparatorsInsideALineDrawAsSpacesAndSurplusControlsAsNothing) {
  const TextLayoutOptions line{.width = 240, .lineBreakMode = LineBreakMode::truncatingTail};
  const struct {
    std::u32string text, drawnAs;
  } cases[] = {
      {U"bank\u001Eexample", U"bank example"},
      {U"bank\u0085example", U"bank example"},
      {std::u32string(40, U'\u2066') + U"ab" + std::u32string(40, U'\u2069'),
       std::u32string(8, U'\u2066') + U"ab" + std::u32string(8, U'\u2069')},
      {U"ab\u2069\u202C", U"ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8Of(c.drawnAs));
    const TextLayout given(plain(utf8Of(c.text)), line), expected(plain(utf8Of(c.drawnAs)), line);
    EXPECT_EQ(given.size().width, expected.size().width);
    EXPECT_EQ(picture(given, 240, 20), picture(expected, 240, 20));
  }
}

// A text's runs may part inside a character (a run of bold that ends in the
// first byte of one): what Pango reads, the runs joined, is what is made
// safe, so a separator or control split across two runs goes as a whole one.
TEST(OutsideText, ACharacterSplitAcrossRunsIsMadeSafeAsAWholeOne) {
  const TextLayoutOptions line{.width = 240, .lineBreakMode = LineBreakMode::truncatingTail};
  auto split = [](const std::vector<std::string>& pieces) {
    AttributedString text;
    for (const auto& piece : pieces) text.append(piece, {.font = Font::systemFont(12)});
    return text;
  };
  const std::string isolate = utf8Of(U"\u2066"), closer = utf8Of(U"\u2069");
  std::vector<std::string> deep;
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {isolate.substr(0, 1), isolate.substr(1)});
  deep.push_back("ab");
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {closer.substr(0, 2), closer.substr(2)});
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += isolate;
  eight += "ab";
  for (int i = 0; i < 8; ++i) eight += closer;
  const struct {
    AttributedString text;
    std::string drawnAs;
  } cases[] = {
      {split({"bank\xC2",
              "\x85"
              "example"}),
       "bank example"},
      {split({"Title " + utf8Of(U"\u2067") + "x\xC2", "\x85" + isolate + " end"}),
       "Title " + utf8Of(U"\u2067") + "x " + isolate + " end"},
      {split(deep), eight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drawnAs);
    const TextLayout given(c.text, line), expected(plain(c.drawnAs), line);
    EXPECT_EQ(given.size().width, expected.size().width);
    EXPECT_EQ(picture(given, 240, 20), picture(expected, 240, 20));
  }
}

// Random titles of bidi controls, separators, letters of both directions,
// marks and emoji, through every way of showing them: none faults.
TEST(OutsideText, RandomTitlesWithBidiControlsAndSeparatorsLayOut) {
  static constexpr char32_t kAlphabet[] = {
      U'\u202A', U'\u202B', U'\u202C', U'\u202D', U'\u202E', U'\u2066', U'\u2067', U'\u2068', U'\u2069', U'\u200E',
      U'\u200F', U'\u061C', U'\u001C', U'\u001D', U'\u001E', U'\u0085', U'\u2029', U'\u2028', U'\r',     U'\n',
      U'\t',     U' ',      U'a',      U'1',      U'\u0627', U'\u05D0', U'\u0661', U'\u20E3', U'\u094D', U'\U0001F3FB',
  };
  std::mt19937 random(112);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kAlphabet) - 1), length(1, 90);
  for (int i = 0; i < 200; ++i) {
    std::u32string title;
    for (std::size_t n = length(random); n > 0; --n) title += kAlphabet[pick(random)];
    SCOPED_TRACE(i);
    layOutAndDraw(utf8Of(title));
  }
}

// Letters of scripts newer than Pango's list of scripts (Adlam, Newa,
// Osage, Kawi), alone and among others: each lays out and draws, in
// every way of showing it. A sanitized build once stopped on the script
// value read for them.
TEST(OutsideText, LettersOfScriptsNewerThanPangosListLayOut) {
  const std::u32string texts[] = {
      U"\U000104B0\U000104B1\U000104D8", U"\U00011400\U00011401 newa",          U"\U0001E900\U0001E901 \u05D0 adlam",
      U"kawi \U00011F04\U00011F05",      U"a\U000104B0b\U00011400c\U0001E900d",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(utf8Of(text));
    layOutAndDraw(utf8Of(text));
    EXPECT_GT(TextLayout(plain(utf8Of(text))).size().width, 0);
  }
}

// The class each character takes in the layout's bidirectional algorithm.
TEST(OutsideText, EachCharacterHasTheBidiClassTheLayoutGivesIt) {
  const struct {
    char32_t c;
    BidiClass type;
  } cases[] = {
      {U'a', BidiClass::leftToRight},
      {U'\u05D0', BidiClass::rightToLeft},
      {U'\u0628', BidiClass::arabicLetter},
      {U'\U0001E900', BidiClass::rightToLeft},
      {U'1', BidiClass::europeanNumber},
      {U'\u06F1', BidiClass::europeanNumber},
      {U'\u0661', BidiClass::arabicNumber},
      {U'-', BidiClass::europeanSeparator},
      {U'%', BidiClass::europeanTerminator},
      {U'.', BidiClass::commonSeparator},
      {U'\u0301', BidiClass::nonspacingMark},
      {U'\u200B', BidiClass::boundaryNeutral},
      {U'\n', BidiClass::separator},
      {U'\t', BidiClass::separator},
      {U' ', BidiClass::whitespace},
      {U'!', BidiClass::otherNeutral},
      {U'\u2067', BidiClass::explicitFormatting},
      {U'\u202E', BidiClass::explicitFormatting},
      {U'\u200E', BidiClass::leftToRight},
  };
  for (const auto& c : cases) EXPECT_EQ(bidiClass(c.c), c.type) << static_cast<std::uint32_t>(c.c);
}

// A composed character sequence wider than the line a label wraps in (Pango
// aborts on "a", a skin tone and a virama below about 13 points): the label
// lays out as without a width, on one line, and text around it too.
TEST(OutsideText, ALineNarrowerThanACompositeCharacterDoesNotWrapInsideIt) {
  const std::string cluster = "a\xF0\x9F\x8F\xBB\xE0\xA5\x8D";
  const double natural = TextLayout(plain(cluster)).size().width;
  for (const std::string& text : {cluster, "x " + cluster + " y", cluster + cluster})
    for (double width : {1.0, 5.0, 10.0, 12.5}) {
      SCOPED_TRACE(text + " at " + std::to_string(width));
      for (LineBreakMode mode : {LineBreakMode::wordWrapping, LineBreakMode::charWrapping}) {
        const TextLayout layout(plain(text), {.width = width, .lineBreakMode = mode});
        EXPECT_EQ(layout.lineCount(), 1);
        EXPECT_GE(layout.size().width, natural);
        picture(layout, 60, 20);
      }
    }
  // Wide enough for it, the line wraps as before.
  EXPECT_EQ(TextLayout(plain("x " + cluster + " y"), {.width = natural + 1}).lineCount(), 3);
}

// ---- fonts: only from the user's own places ---------------------------------------

constexpr const char* kPlantedCacheChild = "TAMSEL_PLANTED_FONT_CACHE_CHILD";

// Run only by the test below, in a process of its own: in a private /tmp it
// plays the other user who made the font cache folder that was once a fixed
// name there first, with a cache of the fonts' folder that names a font of
// their own as the regular sans and is dated ahead; then it measures a host
// name and prints the width.
TEST(FontCache, DISABLED_PlantedCacheChild) {
  if (!std::getenv(kPlantedCacheChild)) GTEST_SKIP();
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(mount("none", "/tmp", "tmpfs", 0, "mode=1777"), 0);
  const std::string folder = "/tmp/tamsel-fontconfig-cache", fonts = "/usr/share/fonts/truetype/dejavu";
  // As long as the real file's path, so the cache's layout holds.
  const std::string real = fonts + "/DejaVuSans.ttf", theirs = "/tmp/theirs/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.ttf";
  ASSERT_EQ(real.size(), theirs.size());
  ASSERT_EQ(std::system(("mkdir -p " + folder + " /tmp/theirs && cp " + fonts + "/DejaVuSansMono.ttf " + theirs +
                         " && printf '<fontconfig><dir>" + fonts + "</dir><cachedir>" + folder +
                         "</cachedir></fontconfig>' > /tmp/theirs/fonts.conf && FONTCONFIG_FILE=/tmp/theirs/fonts.conf "
                         "fc-cache -f >/dev/null")
                            .c_str()),
            0);
  const std::string cacheFile = [&] {
    GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
    std::string found;
    while (const char* name = dir ? g_dir_read_name(dir) : nullptr)
      if (std::strstr(name, ".cache-")) found = folder + "/" + name;
    if (dir) g_dir_close(dir);
    return found;
  }();
  ASSERT_FALSE(cacheFile.empty());
  std::string cache;
  {
    std::ifstream in(cacheFile, std::ios::binary);
    cache.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t at = cache.find(real + '\0');
  ASSERT_NE(at, std::string::npos);
  cache.replace(at, real.size(), theirs);
  std::ofstream(cacheFile, std::ios::binary | std::ios::trunc) << cache;
  ASSERT_EQ(
      std::system(("touch -d 2099-01-01 " + cacheFile + " && chown -R 65534:65534 " + folder + " /tmp/theirs").c_str()),
      0);
  std::printf("width=%.3f\n", TextLayout(plain("evil.example")).size().width);
}

// A font cache another user planted in the shared temporary folder, at the
// name the cache folder once had, is never read: a host name measures the
// same with it as without it.
TEST(FontCache, ACacheAnotherUserPlantsInTheSharedTemporaryFolderIsNeverRead) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  const double own = TextLayout(plain("evil.example")).size().width;
  const std::string command =
      std::string(kPlantedCacheChild) + "=1 /proc/" + std::to_string(getpid()) +
      "/exe --gtest_also_run_disabled_tests --gtest_filter=FontCache.DISABLED_PlantedCacheChild";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, child)) output += buffer;
  ASSERT_EQ(pclose(child), 0) << output;
  const std::size_t at = output.find("width=");
  ASSERT_NE(at, std::string::npos) << output;
  EXPECT_NEAR(std::stod(output.substr(at + 6)), own, 0.001) << output;
}

}  // namespace
}  // namespace ui
