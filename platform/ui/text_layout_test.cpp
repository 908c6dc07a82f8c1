// Long texts: a word without a break opportunity (a URL, a base64 blob)
// wraps in time linear in its length, and where only part of a text can
// show (below a height limit, past an ellipsis at the end) only that part is
// laid out, with the same picture as the whole text gives.

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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
