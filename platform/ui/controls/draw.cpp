// How the control shells look: plain, neutral drawing, enough for renders and
// golden images. Surfaces that need a look of their own draw it themselves.

#include <algorithm>
#include <cmath>

#include "platform/ui/controls/box.hpp"
#include "platform/ui/controls/button.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/controls/progress_indicator.hpp"
#include "platform/ui/controls/secure_text_field.hpp"
#include "platform/ui/controls/slider.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/text_layout.hpp"

namespace ui {

// Button

namespace {

// A check box's box and the gap to its title.
constexpr double kCheckBoxSide = 14, kCheckBoxGap = 4;
// A rounded push button's padding around its title.
constexpr double kPushPaddingX = 14, kPushPaddingY = 4;

bool isCheckBox(const Button& b) { return b.buttonType() == ButtonType::switchButton; }

AttributedString shownTitle(const Button& b, double alpha) {
  if (b.attributedTitle()) {
    AttributedString t = *b.attributedTitle();
    for (auto& run : t.runs()) {
      if (!run.attributes.font) run.attributes.font = Font::systemFont(13);
      Color c = run.attributes.foregroundColor.value_or(Color::labelColor());
      run.attributes.foregroundColor = c.withAlpha(c.cgColor().alpha * alpha);
    }
    return t;
  }
  TextAttributes a;
  a.font = Font::systemFont(13);
  a.foregroundColor = Color::black().withAlpha(alpha);
  return AttributedString(b.title(), a);
}

TextLayoutOptions titleOptions(const Button& b, double width) {
  TextLayoutOptions o;
  o.width = width;
  bool wraps = isCheckBox(b) && !b.usesSingleLineMode();
  o.lineBreakMode = wraps ? b.lineBreakMode() : LineBreakMode::truncatingTail;
  o.maximumNumberOfLines = wraps ? 0 : 1;
  o.alignment = isCheckBox(b) ? TextAlignment::left : TextAlignment::center;
  return o;
}

}  // namespace

Size Button::intrinsicContentSize() const {
  TextLayoutOptions o;
  o.lineBreakMode = LineBreakMode::clipping;
  Size text = title().empty() ? Size{0, 0} : TextLayout(shownTitle(*this, 1), o).size();
  if (isCheckBox(*this))
    return {std::ceil(kCheckBoxSide + kCheckBoxGap + text.width), std::ceil(std::max(kCheckBoxSide, text.height))};
  if (image() && title().empty()) return image()->size();
  if (bezel_ == BezelStyle::rounded)
    return {std::ceil(text.width + 2 * kPushPaddingX), std::ceil(text.height + 2 * kPushPaddingY)};
  return {std::ceil(text.width), std::ceil(text.height)};
}

Size Button::fittingSize(double width) const {
  if (!isCheckBox(*this)) return intrinsicContentSize();
  double textWidth = std::max(1.0, width - kCheckBoxSide - kCheckBoxGap);
  Size text = title().empty() ? Size{0, 0} : TextLayout(shownTitle(*this, 1), titleOptions(*this, textWidth)).size();
  return {width, std::ceil(std::max(kCheckBoxSide, text.height))};
}

void Button::draw(GraphicsContext& ctx, const Rect&) {
  Rect b = bounds();
  double a = isEnabled() ? 1 : 0.5;
  if (isCheckBox(*this)) {
    double top = isFlipped() ? b.minY() + 1 : b.maxY() - 1 - kCheckBoxSide;
    Rect box{b.minX() + 0.5, top + 0.5, kCheckBoxSide - 1, kCheckBoxSide - 1};
    bool on = state() == ControlState::on;
    ctx.fill(Path::roundedRect(box, 3, 3), on ? Color::controlAccentColor().cgColor() : Rgba{1, 1, 1, 1});
    ctx.stroke(Path::roundedRect(box, 3, 3), Rgba{0.6, 0.6, 0.6, 1}, 1);
    if (on) {
      Path check;
      double y0 = isFlipped() ? top : top + kCheckBoxSide, d = isFlipped() ? 1 : -1;
      check.moveTo({b.minX() + 3.5, y0 + d * 7.5});
      check.lineTo({b.minX() + 6, y0 + d * 10.5});
      check.lineTo({b.minX() + 10.5, y0 + d * 3.5});
      ctx.stroke(check, Rgba{1, 1, 1, 1}, 2);
    }
    if (!title().empty()) {
      double x = kCheckBoxSide + kCheckBoxGap;
      TextLayout layout(shownTitle(*this, a), titleOptions(*this, std::max(1.0, b.width() - x)));
      ctx.drawText(layout, {b.minX() + x, isFlipped() ? b.minY() : b.maxY()});
    }
    return;
  }
  if (isBordered() && bezel_ == BezelStyle::rounded) {
    Rgba fill = isHighlighted() ? Rgba{0.8, 0.8, 0.8, 1} : Rgba{1, 1, 1, 1};
    ctx.fill(Path::roundedRect(b.insetBy(0.5, 1.5), 6, 6), fill);
    ctx.stroke(Path::roundedRect(b.insetBy(0.5, 1.5), 6, 6), Rgba{0.72, 0.72, 0.72, 1}, 1);
    if (!title().empty()) {
      TextLayout layout(shownTitle(*this, a), titleOptions(*this, b.width()));
      double h = layout.size().height;
      ctx.drawText(layout, {b.minX(), isFlipped() ? b.midY() - h / 2 : b.midY() + h / 2});
    }
    return;
  }
  if (isBordered()) {
    Rgba fill = isHighlighted() ? Rgba{0.8, 0.8, 0.8, 1} : Rgba{0.95, 0.95, 0.95, 1};
    ctx.fill(Path::roundedRect(b.insetBy(0.5, 0.5), 5, 5), fill);
    ctx.stroke(Path::roundedRect(b.insetBy(0.5, 0.5), 5, 5), Rgba{0.7, 0.7, 0.7, 1}, 1);
  }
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

// Image view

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

// Text field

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

AttributedString TextField::displayedText() const {
  if (attributed_ && !isSecure()) return *attributed_;
  TextAttributes a;
  a.font = font_;
  a.foregroundColor = textColor_;
  if (isSecure()) return AttributedString(secureBullets(text_), a);
  return AttributedString(text_, a);
}

Size TextField::cellSize(double widthLimit, double heightLimit) const {
  TextLayoutOptions o;
  o.lineBreakMode = LineBreakMode::clipping;
  o.maximumWidth = std::max(widthLimit, 0.0);
  o.maximumHeight = std::max(heightLimit, 0.0);
  Size s = TextLayout(displayedText(), o).size();
  if (bezeled_ || bordered_) s = {s.width + 4, s.height + 4};
  return {std::ceil(s.width), std::ceil(s.height)};
}

Size TextField::fittingSize(double width, double heightLimit) const {
  TextLayoutOptions o = optionsFor(*this, width);
  if (lineBreak_ == LineBreakMode::clipping) o.lineBreakMode = LineBreakMode::wordWrapping;
  o.maximumHeight = std::max(heightLimit, 0.0);
  Size size = TextLayout(displayedText(), o).size();
  if (heightLimit > 0) size.height = std::min(size.height, heightLimit);
  return size;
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
  if (r.isEmpty()) return;
  // Lines below the field cannot show.
  TextLayoutOptions options = optionsFor(*this, r.width());
  options.maximumHeight = r.height();
  TextLayout layout(shown, options);
  ctx.saveGState();
  ctx.clip(r);
  ctx.drawText(layout, {r.minX(), isFlipped() ? r.minY() : r.maxY()});
  ctx.restoreGState();
}

// Slider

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

// Progress indicator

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

// Box

void Box::draw(GraphicsContext& ctx, const Rect&) {
  if (type_ != BoxType::separator) return;
  Rect b = bounds();
  Rect line =
      b.width() >= b.height() ? Rect{b.minX(), b.minY(), b.width(), 1} : Rect{b.minX(), b.minY(), 1, b.height()};
  ctx.fill(line, Color::separatorColor().cgColor());
}

}  // namespace ui
