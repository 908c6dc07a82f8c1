// How the control shells look: plain, neutral drawing, enough for renders and
// golden images. Surfaces that need a look of their own draw it themselves.

#include <algorithm>
#include <cmath>

#include "platform/ui/controls.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/text_layout.hpp"

namespace ui {
namespace {

TextLayoutOptions optionsFor(const TextField& f, double width) {
  TextLayoutOptions o;
  o.width = width;
  o.maximumNumberOfLines = f.maximumNumberOfLines();
  o.lineBreakMode = f.lineBreakMode();
  o.alignment = f.alignment();
  return o;
}

}  // namespace

void Button::draw(GraphicsContext& ctx, const Rect&) {
  Rect b = bounds();
  if (isBordered()) {
    Rgba fill = isHighlighted() ? Rgba{0.8, 0.8, 0.8, 1} : Rgba{0.95, 0.95, 0.95, 1};
    ctx.fill(Path::roundedRect(b.insetBy(0.5, 0.5), 5, 5), fill);
    ctx.stroke(Path::roundedRect(b.insetBy(0.5, 0.5), 5, 5), Rgba{0.7, 0.7, 0.7, 1}, 1);
  }
  double a = isEnabled() ? 1 : 0.5;
  if (image()) {
    Size s = image()->size();
    Rect r{b.midX() - s.width / 2, b.midY() - s.height / 2, s.width, s.height};
    std::optional<Rgba> tint;
    if (contentTintColor()) tint = contentTintColor()->cgColor();
    ctx.drawImage(*image(), r, std::nullopt, a, tint);
  }
  if (!title().empty()) {
    TextLayoutOptions o;
    o.width = b.width();
    o.alignment = TextAlignment::center;
    o.lineBreakMode = LineBreakMode::truncatingTail;
    TextLayout layout(title(), Font::systemFont(13), Color::black().withAlpha(a), o);
    double h = layout.size().height;
    ctx.drawText(layout, {b.minX(), isFlipped() ? b.midY() - h / 2 : b.midY() + h / 2});
  }
}

void ImageView::draw(GraphicsContext& ctx, const Rect&) {
  if (!image_) return;
  Rect r = imageRect();
  std::optional<Rgba> tint;
  if (tint_)
    tint = tint_->cgColor();
  else if (image_->isTemplate())
    tint = Rgba{0, 0, 0, 0.85};  // the label colour of the light look
  ctx.drawImage(*image_, r, std::nullopt, 1, image_->isTemplate() ? tint : std::nullopt);
}

AttributedString TextField::displayedText() const {
  if (attributed_) return *attributed_;
  TextAttributes a;
  a.font = font_;
  a.foregroundColor = textColor_;
  return AttributedString(text_, a);
}

Size TextField::cellSize() const {
  TextLayoutOptions o;
  o.lineBreakMode = LineBreakMode::clipping;
  Size s = TextLayout(displayedText(), o).size();
  if (bezeled_ || bordered_) s = {s.width + 4, s.height + 4};
  return {std::ceil(s.width), std::ceil(s.height)};
}

Size TextField::fittingSize(double width) const {
  TextLayoutOptions o = optionsFor(*this, width);
  if (lineBreak_ == LineBreakMode::clipping) o.lineBreakMode = LineBreakMode::wordWrapping;
  return TextLayout(displayedText(), o).size();
}

void TextField::draw(GraphicsContext& ctx, const Rect&) {
  Rect b = bounds();
  if (drawsBackground_ && (background_ || bezeled_))
    ctx.fill(b, background_ ? background_->cgColor() : Rgba{1, 1, 1, 1});
  if (bezeled_ || bordered_) ctx.stroke(Path::rect(b.insetBy(0.5, 0.5)), Rgba{0.75, 0.75, 0.75, 1}, 1);
  if (editor_) return;  // the field editor shows the text while editing
  Rect r = textRect(b);
  bool placeholder = text_.empty() && !placeholder_.empty();
  AttributedString shown = displayedText();
  if (placeholder) {
    TextAttributes a;
    a.font = font_;
    a.foregroundColor = Color::black().withAlpha(0.35);
    shown = AttributedString(placeholder_, a);
  }
  TextLayout layout(shown, optionsFor(*this, r.width()));
  ctx.saveGState();
  ctx.clip(r);
  ctx.drawText(layout, {r.minX(), isFlipped() ? r.minY() : r.maxY()});
  ctx.restoreGState();
}

void Slider::draw(GraphicsContext& ctx, const Rect&) {
  Rect b = bounds();
  double inset = knobThickness() / 2;
  Rect track{b.minX() + inset, b.midY() - 2, std::max(0.0, b.width() - 2 * inset), 4};
  ctx.fill(Path::roundedRect(track, 2, 2), Rgba{0.8, 0.8, 0.8, 1});
  double span = maxValue() - minValue();
  double f = span > 0 ? (doubleValue() - minValue()) / span : 0;
  double x = track.minX() + f * track.width();
  Rect knob{x - 8, b.midY() - 8, 16, 16};
  ctx.fill(Path::ellipse(knob), Rgba{1, 1, 1, 1});
  ctx.stroke(Path::ellipse(knob), Rgba{0, 0, 0, 0.2}, 1);
}

void ProgressIndicator::draw(GraphicsContext& ctx, const Rect&) {
  if (!isShowing()) return;
  Rect b = bounds();
  if (style_ == ProgressIndicatorStyle::spinning) {
    Path arc;
    double r = std::min(b.width(), b.height()) / 2 - 1.5;
    arc.addArc(b.center(), r, 0, 1.5 * M_PI, false);
    ctx.stroke(arc, Rgba{0.4, 0.4, 0.4, 1}, 2);
    return;
  }
  ctx.fill(Path::roundedRect(b, b.height() / 2, b.height() / 2), Rgba{0.85, 0.85, 0.85, 1});
  if (!indeterminate_ && max_ > min_) {
    double f = std::clamp((value_ - min_) / (max_ - min_), 0.0, 1.0);
    Rect done{b.minX(), b.minY(), b.width() * f, b.height()};
    ctx.fill(Path::roundedRect(done, b.height() / 2, b.height() / 2), Rgba{0.2, 0.45, 0.9, 1});
  }
}

}  // namespace ui

namespace ui {

void Box::draw(GraphicsContext& ctx, const Rect&) {
  if (type_ != BoxType::separator) return;
  Rect b = bounds();
  Rect line =
      b.width() >= b.height() ? Rect{b.minX(), b.minY(), b.width(), 1} : Rect{b.minX(), b.minY(), 1, b.height()};
  ctx.fill(line, Color::separatorColor().cgColor());
}

}  // namespace ui
