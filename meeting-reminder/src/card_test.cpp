#include "meeting-reminder/src/card.hpp"

#include <gtest/gtest.h>

namespace meeting_reminder {
namespace {

api::Meeting with_title(std::optional<std::string> title, std::string provider = "zoom") {
  return api::Meeting{"p", "e", std::move(title), 1'000'000, std::nullopt, "https://m", std::move(provider)};
}

// The title is isolated (U+2068 ... U+2069) from the time that follows it.
TEST(CardMake, DetailIsTheCleanedTitleIsolatedAndTheTime) {
  const struct {
    std::optional<std::string> title;
    std::string detail;
  } cases[] = {
      {"Stand-up",
       "\u2068Stand-up\u2069\u2002"
       "09:30"},
      {std::nullopt, "09:30"},
      {"", "09:30"},
      {" \t \t", "09:30"},
      {"\u3000Plan\u00a0",
       "\u2068Plan\u2069\u2002"
       "09:30"},
      {"Line\none",
       "\u2068Line one\u2069\u2002"
       "09:30"},
      {"Standup \u202E",
       "\u2068Standup\u2069\u2002"
       "09:30"},
      {"\u2067\u05E9\u200F\u2069\u202A",
       "\u2068\u05E9\u2069\u2002"
       "09:30"},
      // Right-to-left letters stay, inside the isolate.
      {"Standup \u05E9\u05DC\u05D5\u05DD",
       "\u2068Standup \u05E9\u05DC\u05D5\u05DD\u2069\u2002"
       "09:30"},
      {"a\x7f"
       "b\u0085c\u009fd\u00a0e",
       "\u2068a b c d\u00a0e\u2069\u2002"
       "09:30"},
      // Line and paragraph separators are spaces; the deprecated format
      // characters (symmetric swapping, Arabic shaping, digit shapes) and the
      // interlinear annotation characters go.
      {"a\u2028b\u2029c\u2029",
       "\u2068a b c\u2069\u2002"
       "09:30"},
      {"\u206Aa\u206Bb\u206Cc\u206Dd\u206Ee\u206Ff\u2070",
       "\u2068abcdef\u2070\u2069\u2002"
       "09:30"},
      {"\uFFF9base\uFFFAnote\uFFFB\uFFFC",
       "\u2068basenote\uFFFC\u2069\u2002"
       "09:30"},
      {"\u2066\u2067\u2068\u2069\u206F\uFFFB\u2029", "09:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(Card::make(with_title(c.title), "09:30").detail, c.detail);
  const Card card = Card::make(with_title("x", "teams"), "09:30");
  EXPECT_EQ(card.expires, 1'000'000 + 1'800'000);
  EXPECT_EQ(card.provider, Provider::Teams);
  EXPECT_EQ(card.meeting, with_title("x", "teams"));
}

TEST(ProviderParse, KnowsThreeWordsExactly) {
  const std::pair<const char*, Provider> cases[] = {
      {"google-meet", Provider::GoogleMeet},
      {"zoom", Provider::Zoom},
      {"teams", Provider::Teams},
      {"Zoom", Provider::Other},
      {"google_meet", Provider::Other},
      {"", Provider::Other},
      {"lumenroom", Provider::Other},
  };
  for (const auto& [text, provider] : cases) EXPECT_EQ(provider::parse(text), provider) << text;
}

TEST(LayoutMake, PlacesTheTextAfterAnIconOfTheProvidersSize) {
  const Layout known = Layout::make(Provider::Zoom, 100.4f);
  EXPECT_EQ(known.icon, (Rect{37, 33, 57, 53}));
  EXPECT_EQ(known.heading, (Rect{69, 33, 343, 51.2f}));
  EXPECT_EQ(known.detail, (Rect{69, 53.2f, 343, 67.2f}));
  EXPECT_EQ(known.join_button, (Rect{69, 77.2f, 69 + 144, 111.2f}));
  EXPECT_EQ(known.button_glyph, (Rect{79, 87.2f, 93, 101.2f}));
  const Layout other = Layout::make(Provider::Other, 100.0f);
  EXPECT_EQ(other.icon, (Rect{37, 33, 55, 51}));
  EXPECT_EQ(other.heading.x0, 67);
  EXPECT_EQ(other.join_button, (Rect{67, 77.2f, 67 + 143, 111.2f}));
  EXPECT_EQ(other.card, (Rect{20, 16, 360, 128.2f}));
  EXPECT_EQ(other.close_button, (Rect{345, 11, 365, 31}));
}

TEST(LayoutAt, CloseButtonWinsThenJoinThenCard) {
  const Layout l = Layout::make(Provider::Zoom, 100);
  const struct {
    float x, y;
    Hit hit;
  } cases[] = {
      {350, 20, Hit::CloseButton},  // over the card's corner
      {364.9f, 11, Hit::CloseButton},
      {365, 20, Hit::None},
      {362, 12, Hit::CloseButton},  // outside the card, inside the button
      {344.9f, 20, Hit::Card},
      {69, 77.2f, Hit::JoinButton},
      {211.9f, 111.1f, Hit::JoinButton},
      {212, 100, Hit::Card},
      {68.9f, 100, Hit::Card},
      {20, 16, Hit::Card},
      {359.9f, 128.1f, Hit::Card},
      {360, 100, Hit::None},
      {100, 128.2f, Hit::None},
      {19.9f, 100, Hit::None},
      {0, 0, Hit::None},
  };
  for (const auto& c : cases) EXPECT_EQ(l.at(c.x, c.y), c.hit) << c.x << "," << c.y;
}

}  // namespace
}  // namespace meeting_reminder
