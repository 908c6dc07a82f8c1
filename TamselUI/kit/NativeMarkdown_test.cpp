#include "TamselUI/kit/NativeMarkdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "TamselUI/kit/NativePalette.hpp"
#include "common/testing/cpu_time.hpp"

namespace tamsel_ui {
namespace {

// Each run as [text:font], the font as r (12 regular), m (12 medium) or c
// (11 monospaced), then i for italic and s for struck through; line feeds as
// [\n], which carry no font.
std::string describe(const ui::AttributedString& text) {
  std::string out;
  for (const auto& run : text.runs()) {
    const auto& a = run.attributes;
    if (run.text == "\n" && !a.font) {
      out += "[\\n]";
      continue;
    }
    std::string font = "?";
    if (a.font) {
      if (a.font->monospaced && a.font->size == 11 && a.font->weight == ui::FontWeight::regular) {
        font = "c";
      } else if (!a.font->monospaced && a.font->size == 12) {
        font = a.font->weight == ui::FontWeight::medium ? "m" : a.font->weight == ui::FontWeight::regular ? "r" : "?";
      }
      if (a.font->italic) font += "i";
    }
    if (a.strikethrough) font += "s";
    out += "[" + run.text + ":" + font + "]";
  }
  return out;
}

TEST(NativeMarkdown, RendersTheCasesOfItsLineRules) {
  struct Case {
    const char* markdown;
    const char* runs;
  };
  const Case cases[] = {
      {"", ""},
      {"# Title", "[Title:m]"},
      {"###### Six", "[Six:m]"},
      {"####### Seven", "[####### Seven:r]"},
      {"##\xE3\x80\x80Wide space", "[Wide space:m]"},
      {"## A **bold** end", "[A :m][bold:m][ end:m]"},
      // The list rewrite runs after the heading's marker is gone.
      {"## **Bold** head", "[\xE2\x80\xA2 :m][Bold:mi][* head:m]"},
      {"A **bold** and *it* word", "[A :r][bold:m][ and :r][it:ri][ word:r]"},
      {"use `code` here", "[use :r][code:c][ here:r]"},
      {"~~gone~~ kept", "[gone:rs][ kept:r]"},
      {"- item", "[\xE2\x80\xA2 item:r]"},
      {"+item", "[\xE2\x80\xA2 item:r]"},
      {"  *   item", "[\xE2\x80\xA2 item:r]"},
      {"*word* next", "[\xE2\x80\xA2 word* next:r]"},
      {"> quoted", "[  quoted:r]"},
      {">quoted", "[  quoted:r]"},
      {"a ![alt](x.png) b", "[a  b:r]"},
      {"- [x] done", "[\xE2\x80\xA2 done:r]"},
      {"todo [ ] and [X]", "[todo and :r]"},
      {"see [the site](https://x) now", "[see the site now:r]"},
      {"```\ncode *x*\n  more", "[code *x*:c][\\n][  more:c]"},
      {"a\n```\nin\n```\n*b*", "[a:r][\\n][in:c][\\n][\xE2\x80\xA2 b*:r]"},
      {"one\n", "[one:r][\\n]"},
      {"a\r\nb", "[a:r][\\n][\\n][b:r]"},
      {"1. first", "[1. first:r]"},
      {"---", "[\xE2\x80\xA2 --:r]"},
      {"___", "[___:r]"},
      {"    indented *x*", "[    indented :r][x:ri]"},
      {"[foo]: /url", "[[foo]: /url:r]"},
      // Inline HTML shows as it is written, whether a closer ends it or not.
      {"a <?b *c* ?> *d*", "[a <?b *c* ?> :r][d:ri]"},
      {"a <?b *c* `<?` <![CDATA[ <!X *d*", "[a <?b :r][c:ri][ :r][<?:c][ <![CDATA[ <!X :r][d:ri]"},
      {"x *a*<? b* <!-- c", "[x :r][a:ri][<? b* <!-- c:r]"},
      // A line that holds every mark a stand-in for '<' may take keeps its
      // own copies, and the one a reference names, as written.
      {"\u2E2E\uA60E\uA60F\u2E18\u1362\u166E\uA4FF\uA673 &#x2E2E;&#42510; a <? *b*",
       "[\u2E2E\uA60E\uA60F\u2E18\u1362\u166E\uA4FF\uA673 \u2E2E\uA60E a <? :r][b:ri]"},
  };
  for (const auto& c : cases) { EXPECT_EQ(describe(NativeMarkdown::render(c.markdown)), c.runs) << c.markdown; }
}

TEST(NativeMarkdown, EveryPieceIsMutedAndTheWholeHasLineSpacingTwo) {
  auto text = NativeMarkdown::render("# Head\n**a** `b` ~~c~~\n```\nd");
  ASSERT_FALSE(text.runs().empty());
  for (const auto& run : text.runs()) {
    ASSERT_TRUE(run.attributes.paragraphStyle) << run.text;
    EXPECT_EQ(run.attributes.paragraphStyle->lineSpacing, 2);
    if (run.text == "\n") {
      EXPECT_FALSE(run.attributes.foregroundColor);
    } else {
      ASSERT_TRUE(run.attributes.foregroundColor) << run.text;
      EXPECT_EQ(run.attributes.foregroundColor->cgColor(), tamselMuted().cgColor());
    }
  }
}

// A long line costs time linear in its length, whatever it repeats: four
// times the line, not much more than four times the processor time.
TEST(NativeMarkdown, ALongLineCostsTimeLinearInItsLength) {
  const std::vector<std::pair<const char*, std::string>> pieces = {
      {"a word", "abcdefgh"},
      {"image openers without a close", "!["},
      {"task boxes", "[x]"},
      {"line ends", "a\r\n"},
      {"CDATA openers without a close", "a <![CDATA["},
      {"processing instructions without a close", "a <?"},
      {"declarations without a close", "a <!X "},
  };
  for (const auto& [name, piece] : pieces) {
    auto line = [&](std::size_t repeats) {
      std::string text;
      for (std::size_t i = 0; i < repeats; ++i) text += piece;
      return text;
    };
    auto render = [](const std::string& text) {
      return [&text] {
        const auto rendered = NativeMarkdown::render(text);
        EXPECT_LE(rendered.runs().size(), text.size());
      };
    };
    // The openers' lines are longer: at 50 KB their whole work still fits the
    // processor's caches and four times the line does not, which alone costs
    // more than four times the time.
    const bool opener = piece.find('<') != std::string::npos;
    const std::size_t repeats = (opener ? 200'000 : 50'000) / piece.size();
    const std::string once = line(repeats), fourfold = line(4 * repeats);
    // Four times the line: linear work takes about four times as long, quadratic sixteen.
    // The openers' parse allocates for every opener, and with every core
    // busy the larger line's allocations alone came to eight times: their
    // bound stays well below the quadratic sixteen.
    const auto times = testing_support::fastest_in_turns(render(once), render(fourfold));
    EXPECT_LT(times.ratio(), opener ? 10 : 8)
        << name << ": " << times.small_ms << " ms, then " << times.large_ms << " ms";
  }
}

}  // namespace
}  // namespace tamsel_ui
