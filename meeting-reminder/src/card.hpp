#pragma once
// What the card thread shows for one due meeting, and the card's geometry in
// points (origin at the top left of the card's panel, y downward) that both
// the drawing and the pointer hit-testing use.

#include <cstdint>
#include <string>
#include <string_view>

#include "meeting-reminder/src/api.hpp"

namespace meeting_reminder {

enum class Provider { GoogleMeet, Zoom, Teams, Other };

namespace provider {
Provider parse(std::string_view text);
}

struct Card {
  api::Meeting meeting;
  std::string detail;  // the card's second line
  std::int64_t expires = 0;
  Provider provider = Provider::Other;

  // `time_text` is the meeting's start in the user's local time.
  static Card make(const api::Meeting& meeting, std::string_view time_text);
};

struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool contains(float x, float y) const { return x0 <= x && x < x1 && y0 <= y && y < y1; }
  bool operator==(const Rect&) const = default;
};

enum class Hit { None, Card, JoinButton, CloseButton };

struct Layout {
  Rect card, icon, heading, detail, join_button, button_glyph, close_button;

  // `button_text_width`: the width of "Join and record" in the button font.
  static Layout make(Provider provider, float button_text_width);
  Hit at(float x, float y) const;
};

inline constexpr float kPanelWidth = 380;
inline constexpr float kPanelHeight = 153;

}  // namespace meeting_reminder
