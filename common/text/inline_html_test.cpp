#include "common/text/inline_html.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "common/testing/cpu_time.hpp"

namespace inline_html {
namespace {

constexpr auto npos = std::string_view::npos;

TEST(InlineHtml, OpenersWithTheirFirstClosers) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::size_t, std::size_t>> openers;  // at, closer
  } cases[] = {
      {"a <?php x ?> b", {{2, 10}}},
      {"<!-- c --> <![CDATA[ d ]]>", {{0, 7}, {11, 23}}},
      {"<!DOCTYPE html>", {{0, 14}}},
      {"<!doctype html", {{0, npos}}},
      // A closer comes after its whole opener: "<?>" closes nothing.
      {"<?> <!-->", {{0, npos}, {4, npos}}},
      {"<?\?>", {{0, 2}}},
      // Each kind has its own closer; many openers share one.
      {"<? <? <![CDATA[ ?>", {{0, 16}, {3, 16}, {6, npos}}},
      // An escaped '<' opens nothing; an escaped backslash before it leaves it.
      {"\\<? \\\\<? ?>", {{6, 9}}},
      // Tags, autolinks and a lone '<' search for no closer.
      {"<a href='x'> <http://x> < <!", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (const auto& o : openers(c.text)) found.emplace_back(o.at, o.closer);
    EXPECT_EQ(found, c.openers) << c.text;
  }
  const auto kinds = openers("<!-- <? <!X <![CDATA[");
  ASSERT_EQ(kinds.size(), 4u);
  EXPECT_EQ(kinds[0].kind, Kind::comment);
  EXPECT_EQ(kinds[1].kind, Kind::processing_instruction);
  EXPECT_EQ(kinds[2].kind, Kind::declaration);
  EXPECT_EQ(kinds[3].kind, Kind::cdata);
}

TEST(InlineHtml, SearchCostIsWhatTheSearchesRead) {
  EXPECT_EQ(search_cost(openers("<?ab?>"), 6), 6u);
  EXPECT_EQ(search_cost(openers("x <? y"), 6), 4u);
  EXPECT_EQ(search_cost(openers("<? <? ?>"), 8), 8u + 5u);
}

// The replaced openers' '<' become a mark that the text does not hold and
// that none of its numeric character references names, and come back.
TEST(InlineHtml, AStandInComesBackWhole) {
  const std::string marks[] = {"\u2E2E", "\uA60E", "\uA60F"};
  struct Case {
    const char* name;
    std::string text;
    std::string mark;
  } cases[] = {
      {"plain", "a <? b <![CDATA[ c", marks[0]},
      {"the first mark held", "\u2E2E a <? b", marks[1]},
      {"the first named in decimal, the second in hex", "&#11822; &#XA60e; a <? b", marks[2]},
  };
  for (const auto& c : cases) {
    const auto all = openers(c.text);
    const StandIn stand_in = replace(c.text, all);
    EXPECT_EQ(stand_in.mark, c.mark) << c.name;
    EXPECT_EQ(stand_in.text.find("<?"), npos) << c.name;
    EXPECT_EQ(openers(stand_in.text).size(), 0u) << c.name;
    std::string back = stand_in.text;
    restore(back, stand_in);
    EXPECT_EQ(back, c.text) << c.name;
  }
  const StandIn none = replace("a <? b", {});
  EXPECT_EQ(none.text, "a <? b");
  EXPECT_EQ(none.mark, "");
}

// A text that holds every candidate mark (and references naming them) keeps
// its own copies: they are escaped, so that only the stand-ins come back as
// '<', wherever the parser leaves the escapes.
TEST(InlineHtml, AStandInInATextHoldingEveryMarkComesBackWhole) {
  const std::string all = "\u2E2E\uA60E\uA60F\u2E18\u1362\u166E\uA4FF\uA673";
  struct Case {
    const char* name;
    std::string text;
    std::string parsed;  // what a parser makes of the stand-in (references read), back
  } cases[] = {
      {"the marks", "foo" + all + "bar <? x", "foo" + all + "bar <? x"},
      {"references to the first two", all + " &#x2E2E; &#42510; <? x", all + " \u2E2E \uA60E <? x"},
      {"an escaped reference", all + " \\&#x2E2E; <? x", all + " \\&#x2E2E; <? x"},
      {"a mark last", "<? x " + all, "<? x " + all},
  };
  for (const auto& c : cases) {
    const StandIn stand_in = replace(c.text, openers(c.text));
    EXPECT_EQ(stand_in.mark, "\u2E2E") << c.name;
    EXPECT_EQ(stand_in.escape, "\uA60E") << c.name;
    // The parser reads references (but escaped ones) as their characters.
    std::string parsed = stand_in.text;
    for (const auto& [reference, named] : {std::pair{"&#x2E2E;", "\u2E2E"}, std::pair{"&#42510;", "\uA60E"}})
      for (std::size_t at = parsed.find(reference); at != npos; at = parsed.find(reference, at + 1))
        if (at == 0 || parsed[at - 1] != '\\') parsed.replace(at, std::strlen(reference), named);
    // Given in two pieces (as a parser gives its text nodes), cut at every
    // character: an escape left last in the first escapes the second's
    // first character.
    for (std::size_t cut = 0; cut <= parsed.size(); ++cut) {
      if (cut < parsed.size() && (static_cast<unsigned char>(parsed[cut]) & 0xC0) == 0x80) continue;
      std::string first = parsed.substr(0, cut), second = parsed.substr(cut);
      bool escaped = false;
      restore(first, stand_in, escaped);
      restore(second, stand_in, escaped);
      EXPECT_EQ(first + second, c.parsed) << c.name << ", cut at " << cut;
    }
    restore(parsed, stand_in);
    EXPECT_EQ(parsed, c.parsed) << c.name;
  }
}

// Finding the openers and their closers reads the text about once per kind,
// however many openers share a closer or find none.
TEST(InlineHtml, OpenersAreFoundInLinearTime) {
  for (const std::string piece : {"a <![CDATA[", "a <?", "a <!A ", "<? <! <!-- <![CDATA["}) {
    auto text_of = [&](std::size_t bytes) {
      std::string t;
      while (t.size() < bytes) t += piece;
      return t + "?> ]]> -->";
    };
    const std::string small = text_of(256 << 10), large = text_of(1 << 20);
    auto find = [](const std::string& text) { return [&text] { EXPECT_GT(openers(text).size(), 0u); }; };
    const auto times = testing_support::fastest_in_turns(find(small), find(large), 3);
    EXPECT_LT(times.ratio(), 8) << piece << ": " << times.small_ms << " ms, then " << times.large_ms << " ms";
  }
}

}  // namespace
}  // namespace inline_html
