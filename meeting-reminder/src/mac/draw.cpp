#include "meeting-reminder/src/mac/draw.hpp"

#include <cmath>

#include "meeting-reminder/src/mac/artwork.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/text_layout.hpp"

namespace meeting_reminder {
namespace {

constexpr const char* kHeading = "Upcoming meeting";
constexpr const char* kButtonTitle = "Join and record";

ui::Rgba hex(std::uint32_t v, double alpha = 1) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, alpha};
}

double half_points(double v) { return std::round(v * 2) / 2; }

Painter::FontSpec spec(ui::Font font) {
  auto metrics = ui::fontMetrics(font);
  return {font, half_points(metrics.ascent), half_points(metrics.descent)};
}

ui::Rect points(const Rect& r) { return {r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0}; }

// The generic glyph for providers without a logo, on a 48-unit grid.
void draw_generic_glyph(ui::GraphicsContext& g, const Rect& icon) {
  const double k = 18.0 / 48.0;
  auto grid = [&](double x0, double y0, double x1, double y1) {
    return ui::Rect{icon.x0 + x0 * k, icon.y0 + y0 * k, (x1 - x0) * k, (y1 - y0) * k};
  };
  g.fill(ui::Path::rect(grid(19.022, 0, 28.935, 10.174)), hex(0xD6C530));
  g.fill(ui::Path::rect(grid(19.022, 19.304, 28.935, 29.217)), hex(0xED5A31));
  static const double kEllipses[][4] = {{23.978, 42.522, 5.478, 5.478}, {33.108, 33.521, 5.478, 5.348},
                                        {14.978, 33.521, 5.348, 5.348}, {41.977, 24.392, 5.478, 5.348},
                                        {5.978, 24.392, 5.478, 5.348},  {14.978, 15.131, 5.348, 5.478},
                                        {33.108, 15.131, 5.478, 5.478}};
  for (const auto& e : kEllipses)
    g.fill(ui::Path::ellipse(grid(e[0] - e[2], e[1] - e[3], e[0] + e[2], e[1] + e[3])), hex(0xED5A31));
}

// One line of text standing on the box's baseline, its left edge at `x`.
void draw_line(ui::GraphicsContext& g, const ui::TextLayout& text, const Painter::FontSpec& font, double x, double y0,
               double h, double scale) {
  double base = draw::baseline(y0, h, font.ascent, font.descent);
  base = std::round(base * scale) / scale;
  g.drawText(text, {x, base - text.baseline()});
}

}  // namespace

double draw::baseline(double y0, double h, double a, double d) {
  const double r = std::floor(std::round((h - a - d) * 128) / 128);
  return y0 + a + r / 2;
}

Rect draw::to_pixels(const Rect& r, double scale) {
  auto px = [scale](float v) { return static_cast<float>(std::round(v * scale) / scale); };
  return {px(r.x0), px(r.y0), px(r.x1), px(r.y1)};
}

Painter Painter::make_default() {
  Painter p;
  p.heading_ = spec(ui::Font::systemFont(14, ui::FontWeight::medium));
  p.detail_ = spec(ui::Font::systemFont(12));
  p.button_ = spec(ui::Font::systemFont(13, ui::FontWeight::medium));
  ui::TextLayout title(kButtonTitle, p.button_.font, ui::Color(hex(0x1A1A1A)));
  p.button_text_width_ = static_cast<float>(title.usedWidth());
  return p;
}

Layout Painter::layout(const Card& card) const { return Layout::make(card.provider, button_text_width_); }

ui::ImagePtr Painter::shadow_for(double scale) const {
  if (auto found = shadows_.find(scale); found != shadows_.end()) return found->second;
  const ui::Rect card = points(draw::to_pixels(Layout::make(Provider::Other, 0).card, scale));
  // Black at 0.4, 4 points down, blurred 20 points (a Gaussian of 10).
  auto image = ui::drawImage({kPanelWidth, kPanelHeight}, scale, true, [&](ui::GraphicsContext& g) {
    ui::drawShadow(g, ui::Path::roundedRect(card, 19, 19), {0, 4}, 10, ui::Rgba{0, 0, 0, 0.4});
  });
  shadows_[scale] = image;
  return image;
}

ui::ImagePtr Painter::paint(const Card& card, const Layout& layout, Hit hover, double scale) const {
  if (!(scale > 0) || !std::isfinite(scale)) return nullptr;
  const ui::Color title_colour(hex(0x1A1A1A));
  // Text is laid out before drawing starts: Pango must not run inside a
  // half-made image for nothing when the detail is long.
  ui::TextLayout heading_text(kHeading, heading_.font, ui::Color(hex(0xE5E5E5)));
  ui::TextLayoutOptions detail_options;
  detail_options.width = layout.detail.x1 - layout.detail.x0;
  detail_options.maximumNumberOfLines = 1;
  detail_options.lineBreakMode = ui::LineBreakMode::truncatingTail;
  ui::TextLayout detail_text(card.detail, detail_.font, ui::Color(hex(0x999999)), detail_options);
  ui::TextLayout button_text(kButtonTitle, button_.font, title_colour);
  const auto shadow = shadow_for(scale);

  return ui::drawImage({kPanelWidth, kPanelHeight}, scale, true, [&](ui::GraphicsContext& g) {
    const ui::Rect body = points(draw::to_pixels(layout.card, scale));
    const ui::Rect button = points(draw::to_pixels(layout.join_button, scale));
    const ui::Rect glyph = points(draw::to_pixels(layout.button_glyph, scale));

    g.drawImage(*shadow, {0, 0, kPanelWidth, kPanelHeight});
    g.fill(ui::Path::roundedRect(body, 19, 19), hex(0x1A1A1A));
    g.stroke(ui::Path::roundedRect(body.insetBy(0.5, 0.5), 18.5, 18.5), hex(0x3D3D3D), 1);
    g.stroke(ui::Path::roundedRect(body.insetBy(-0.25, -0.25), 19.25, 19.25), hex(0x000000), 0.5);

    if (auto logo = artwork::provider_logo(card.provider))
      g.drawImage(*logo, points(layout.icon));
    else
      draw_generic_glyph(g, layout.icon);

    draw_line(g, heading_text, heading_, layout.heading.x0, layout.heading.y0, layout.heading.y1 - layout.heading.y0,
              scale);
    draw_line(g, detail_text, detail_, layout.detail.x0, layout.detail.y0, layout.detail.y1 - layout.detail.y0, scale);

    g.fill(ui::Path::roundedRect(button, 8, 8), hex(hover == Hit::JoinButton ? 0xE6E6E6 : 0xFFFFFF));
    g.drawImage(*artwork::microphone_mask(), glyph, std::nullopt, 1, hex(0x1A1A1A));
    const double box_top = button.origin.y + (button.size.height - 13) / 2;
    draw_line(g, button_text, button_, glyph.maxX() + 6, box_top, 13, scale);

    if (hover != Hit::None) {
      const ui::Rect close = points(layout.close_button);
      g.saveGState();
      g.setShadow({0, -1}, 4, ui::Rgba{0, 0, 0, 0.5});
      g.fill(ui::Path::ellipse(close), ui::Rgba{1, 1, 1, 1});
      g.restoreGState();
      const double cx = close.midX(), cy = close.midY();
      ui::Path cross;
      cross.moveTo({cx - 3.5, cy - 3.5});
      cross.lineTo({cx + 3.5, cy + 3.5});
      cross.moveTo({cx + 3.5, cy - 3.5});
      cross.lineTo({cx - 3.5, cy + 3.5});
      g.saveGState();
      g.setLineCap(ui::LineCap::round);
      g.stroke(cross, ui::Rgba{0, 0, 0, 1}, 7.0 / 6.0);
      g.restoreGState();
    }
  });
}

}  // namespace meeting_reminder
