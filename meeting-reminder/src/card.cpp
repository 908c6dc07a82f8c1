#include "meeting-reminder/src/card.hpp"

#include <cmath>

#include "common/text/unicode_space.hpp"
#include "common/text/utf8.hpp"
#include "meeting-reminder/src/schedule.hpp"

namespace meeting_reminder {

namespace {

// The marks, embeddings, overrides and isolates that steer bidirectional
// order; the deprecated format characters that swap mirrored glyphs, shape
// Arabic or change how digits look; the interlinear annotation characters.
bool format_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x206F) ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

// Characters that end a line or a paragraph; a new paragraph would also
// take a direction of its own.
bool line_break(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

}  // namespace

Provider provider::parse(std::string_view text) {
  if (text == "google-meet") return Provider::GoogleMeet;
  if (text == "zoom") return Provider::Zoom;
  if (text == "teams") return Provider::Teams;
  return Provider::Other;
}

Card Card::make(const api::Meeting& meeting, std::string_view time_text) {
  std::string title;
  for (char32_t c : utf8::code_points(meeting.title.value_or(""))) {
    // The card's detail is one line.
    if (line_break(c)) c = U' ';
    // Anyone who can send an invitation writes the title: an override or an
    // unclosed isolate in it would reorder the start time drawn after it.
    if (format_control(c)) continue;
    utf8::append(title, c);
  }
  const std::string_view trimmed = unicode_space::trim(title);
  Card card;
  card.meeting = meeting;
  if (trimmed.empty()) {
    card.detail = std::string(time_text);
  } else {
    // The title in an isolate of its own, its direction from its first
    // letter: right-to-left letters at its end would otherwise take the
    // time's digits into their run and draw the time before them.
    utf8::append(card.detail, U'\u2068');
    card.detail += trimmed;
    utf8::append(card.detail, U'\u2069');
    utf8::append(card.detail, U'\u2002');
    card.detail += time_text;
  }
  card.expires = meeting.start_ms + kShownForMs;
  card.provider = provider::parse(meeting.provider);
  return card;
}

Layout Layout::make(Provider provider, float button_text_width) {
  const float s = provider == Provider::Other ? 18.0f : 20.0f;
  const float t = 37 + s + 12;
  Layout l;
  l.card = {20, 16, 360, 128.2f};
  l.icon = {37, 33, 37 + s, 33 + s};
  l.heading = {t, 33, 343, 51.2f};
  l.detail = {t, 53.2f, 343, 67.2f};
  l.join_button = {t, 77.2f, t + std::ceil(button_text_width + 43), 111.2f};
  l.button_glyph = {t + 10, 87.2f, t + 24, 101.2f};
  l.close_button = {345, 11, 365, 31};
  return l;
}

Hit Layout::at(float x, float y) const {
  if (close_button.contains(x, y)) return Hit::CloseButton;
  if (join_button.contains(x, y)) return Hit::JoinButton;
  if (card.contains(x, y)) return Hit::Card;
  return Hit::None;
}

}  // namespace meeting_reminder
