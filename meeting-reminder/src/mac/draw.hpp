#pragma once
// The card's one bitmap: body with its shadow and borders, the provider's
// icon, the heading and detail lines, the join button with its microphone
// glyph and title, and the close button while the pointer is over the card.
// Drawn with Cairo and Pango through platform/ui's graphics context.

#include <map>
#include <optional>

#include "meeting-reminder/src/card.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/text.hpp"

namespace meeting_reminder {

class Painter {
 public:
  struct FontSpec {
    ui::Font font;
    double ascent = 0, descent = 0;  // rounded to half points
  };

  static Painter make_default();

  // The card's geometry, with the button sized for "Join and record".
  Layout layout(const Card& card) const;
  // The card at `scale` pixels per point with `hover` highlighted; nothing
  // when no bitmap could be made.
  ui::ImagePtr paint(const Card& card, const Layout& layout, Hit hover, double scale) const;

  const FontSpec& heading() const { return heading_; }
  const FontSpec& detail() const { return detail_; }
  const FontSpec& button() const { return button_; }

 private:
  ui::ImagePtr shadow_for(double scale) const;

  FontSpec heading_, detail_, button_;
  float button_text_width_ = 0;
  // The card's shadow is the same for every card at one scale and costs
  // most of a paint: blurred once per scale.
  mutable std::map<double, ui::ImagePtr> shadows_;
};

namespace draw {
// Baseline of a text box of top `y0` and height `h` for a font of ascent
// `a` and descent `d`, before rounding to device pixels.
double baseline(double y0, double h, double a, double d);
// Each edge rounded to whole device pixels (halves away from zero).
Rect to_pixels(const Rect& r, double scale);
}  // namespace draw

}  // namespace meeting_reminder
