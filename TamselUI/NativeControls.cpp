#include "TamselUI/NativeControls.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "TamselUI/NativeIcons.hpp"
#include "TamselUI/NativePalette.hpp"
#include "common/text/utf16.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {
namespace {

bool reducesMotion() { return ui::Application::shared().accessibilityDisplayShouldReduceMotion(); }

// Opens a transaction whose implicit animations run only when `animated`.
class Animating {
 public:
  Animating(bool animated, double duration, const ui::TimingFunction& curve) {
    ui::Transaction::begin();
    ui::Transaction::setDisableActions(!animated);
    ui::Transaction::setAnimationDuration(duration);
    ui::Transaction::setAnimationTimingFunction(curve);
  }
  ~Animating() { ui::Transaction::commit(); }
  Animating(const Animating&) = delete;
  Animating& operator=(const Animating&) = delete;
};

ui::TextAttributes attributesFor(const ui::Font& font, const ui::Color& color) {
  ui::TextAttributes a;
  a.font = font;
  a.foregroundColor = color;
  return a;
}

}  // namespace

// NativeScale

void NativeScale::set(ui::View& view, double scale, double duration, const ui::TimingFunction& curve) {
  const auto& layer = view.layer();
  if (!layer) return;
  static const std::string key = "nativeScale";
  auto running = layer->animation(key);
  if (!running && scale == 1) return;
  if (reducesMotion()) {
    layer->removeAnimation(key);
    return;
  }
  ui::Transform3D from = running ? layer->presentation()->transform() : ui::Transform3D::identity();
  // About the centre of the bounds, wherever the anchor point is.
  ui::Rect b = layer->bounds();
  ui::Point a = layer->anchorPoint();
  double cx = b.width() * 0.5 - a.x * b.width(), cy = b.height() * 0.5 - a.y * b.height();
  ui::Transform3D to = ui::Transform3D::translation(-cx, -cy)
                           .then(ui::Transform3D::scale(scale, scale, 1))
                           .then(ui::Transform3D::translation(cx, cy));
  ui::BasicAnimation animation("transform");
  animation.fromValue = from;
  animation.toValue = to;
  animation.duration = duration;
  animation.timingFunction = curve;
  if (scale != 1) {
    animation.fillMode = ui::FillMode::forwards;
    animation.removedOnCompletion = false;
  }
  layer->addAnimation(animation, key);
}

// Text

void drawNativeText(const std::string& text, const ui::Rect& rect, const ui::Font& font, const ui::Color& color,
                    ui::TextAlignment alignment, bool fades) {
  ui::GraphicsContext* context = ui::currentContext();
  ui::ParagraphStyle paragraph;
  paragraph.alignment = alignment;
  paragraph.lineBreakMode = fades ? ui::LineBreakMode::clipping : ui::LineBreakMode::truncatingTail;
  ui::TextAttributes attributes = attributesFor(font, color);
  attributes.paragraphStyle = paragraph;
  ui::AttributedString string(text, attributes);
  ui::Size measured = ui::TextLayout(string).size();
  ui::Rect box{rect.minX(), rect.midY() - measured.height / 2, rect.width(), measured.height};
  // Nothing to draw into, or no width to draw in: the platform draws nothing.
  if (!context || !(box.width() > 0)) return;
  ui::TextLayoutOptions options;
  options.width = box.width();
  ui::TextLayout layout(string, options);
  ui::Point topLeft{box.minX(), context->isFlipped() ? box.minY() : box.maxY()};
  if (!(fades && box.width() < measured.width)) {
    context->drawText(layout, topLeft);
    return;
  }
  context->saveGState();
  context->clip(box);
  context->beginTransparencyLayer();
  context->drawText(layout, topLeft);
  context->setBlendMode(ui::BlendMode::destinationOut);
  context->drawLinearGradient({{0, ui::Rgba{0, 0, 0, 0}}, {1, ui::Rgba{0, 0, 0, 1}}},
                              {box.minX() + 0.82 * box.width(), box.midY()}, {box.maxX(), box.midY()}, false, true);
  context->endTransparencyLayer();
  context->restoreGState();
}

std::shared_ptr<ui::TextField> nativeLabel(std::string text, double size, ui::FontWeight weight) {
  auto label = ui::TextField::wrappingLabelWithString(std::move(text));
  label->setFont(ui::Font::systemFont(size, weight));
  label->setTextColor(tamselForeground());
  label->setSelectable(false);
  label->setLineBreakMode(ui::LineBreakMode::wordWrapping);
  return label;
}

void selectNativeText(ui::TextField& field, std::optional<double> start, std::optional<double> length) {
  auto editor = field.currentEditor();
  if (!editor) return;
  auto clamped = [](std::optional<double> value, std::size_t limit) -> std::size_t {
    double v = value.value_or(0);
    if (std::isnan(v)) return 0;
    return static_cast<std::size_t>(std::clamp(std::trunc(v), 0.0, static_cast<double>(limit)));
  };
  std::size_t n = utf16::from_utf8(field.stringValue()).size();
  std::size_t location = clamped(start, n);
  editor->setSelectedRange({location, clamped(length, n - location)});
}

// Hex colours

std::optional<ui::Color> colorWithHex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  std::string_view digits = hex.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return ui::Color::srgb(((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0, 1);
}

// NativeSwitch

const NativeSwitch::Metrics& NativeSwitch::metrics(Style style) {
  static const ui::Color green = ui::Color::srgb(0, 201 / 255.0, 80 / 255.0);
  static const ui::Color white = ui::Color::whiteColor();
  static const Metrics menu{{22, 14},
                            {10, 10},
                            8,
                            7,
                            tamselForeground,
                            tamselInput,
                            tamselPrimaryBackground,
                            tamselMuted,
                            0,
                            {0.3, nativeStandardCurve()},
                            {0.2, ui::TimingFunction::standard()}};
  static const Metrics settings{{40, 20},
                                {24, 16},
                                12,
                                10,
                                []() -> const ui::Color& { return green; },
                                tamselHover,
                                []() -> const ui::Color& { return white; },
                                []() -> const ui::Color& { return white; },
                                0.12,
                                {0.2, nativeStandardCurve()},
                                {0.2, nativeStandardCurve()}};
  return style == Style::menu ? menu : settings;
}

NativeSwitch::NativeSwitch() : NativeFlippedView({0, 0, 22, 14}) {
  setWantsLayer(true);
  layer()->addSublayer(track_);
  track_->addSublayer(thumb_);
  setAccessibilityElement(false);
}

void NativeSwitch::set(bool isOn, Style style) {
  bool animated = false;
  if (isOn_) {
    if (*isOn_ == isOn && style_ == style) return;
    animated = style_ == style && window() && !reducesMotion();
  }
  isOn_ = isOn;
  style_ = style;
  apply(animated);
}

void NativeSwitch::apply(bool animated) {
  if (!isOn_) return;
  const Metrics& m = metrics(style_);
  bool on = *isOn_;
  Animating transaction(animated, m.thumbTiming.duration, m.thumbTiming.curve);
  track_->setCornerRadius(m.trackRadius);
  thumb_->setBounds({0, 0, m.thumb.width, m.thumb.height});
  thumb_->setCornerRadius(m.thumb.height / 2);
  thumb_->setPosition({m.thumb.width / 2 + 2 + (on ? m.travel : 0), m.size.height / 2});
  thumb_->setShadowOpacity(m.thumbShadowOpacity);
  thumb_->setShadowRadius(1);
  thumb_->setShadowOffset({0, 1});
  performWithEffectiveAppearance([&] {
    thumb_->setBackgroundColor((on ? m.thumbOn : m.thumbOff)().cgColor());
    ui::TransactionScope trackTiming(m.trackTiming.duration, m.trackTiming.curve);
    track_->setBackgroundColor((on ? m.trackOn : m.trackOff)().cgColor());
  });
}

void NativeSwitch::layout() {
  ui::TransactionScope quiet(true);
  track_->setFrame(bounds());
}

// NativeChevron

NativeChevron::NativeChevron(std::string_view iconName, double turn, double duration)
    : turn_(turn), duration_(duration), tint_(tamselMuted()) {
  setWantsLayer(true);
  glyph_->setMask(shape_);
  shape_->setContentsGravity("resizeAspect");
  layer()->addSublayer(glyph_);
  setAccessibilityElement(false);
  image_ = NativeIcons::image(iconName);
  shape_->setContents(image_);
  recolor();
}

double NativeChevron::angle() const {
  double a = open_.value_or(false) ? turn_ * std::numbers::pi / 180 : 0;
  // Clockwise on screen whichever way the glyph's contents run.
  return glyph_->contentsAreFlipped() ? a : -a;
}

void NativeChevron::set(bool open) {
  if (open_ && *open_ == open) return;
  bool animated = open_.has_value() && window() && !reducesMotion();
  open_ = open;
  Animating transaction(animated, duration_, nativeStandardCurve());
  glyph_->setAffineTransform(ui::AffineTransform::rotation(angle()));
}

void NativeChevron::setTint(ui::Color tint) {
  tint_ = std::move(tint);
  recolor();
}

void NativeChevron::setImage(ui::ImagePtr image) {
  image_ = std::move(image);
  shape_->setContents(image_);
  setNeedsLayout(true);
}

void NativeChevron::layout() {
  ui::TransactionScope quiet(true);
  ui::Rect b = bounds();
  glyph_->setBounds({0, 0, b.width(), b.height()});
  glyph_->setPosition(b.center());
  shape_->setFrame(glyph_->bounds());
  glyph_->setAffineTransform(ui::AffineTransform::rotation(angle()));
}

void NativeChevron::recolor() {
  performWithEffectiveAppearance([&] {
    ui::TransactionScope quiet(true);
    glyph_->setBackgroundColor(tint_.cgColor());
  });
}

// NativeMenuRow

double NativeMenuRow::Accessory::width() const {
  switch (kind) {
    case Kind::disclosure: return 13;
    case Kind::toggle: return NativeSwitch::metrics(switchStyle).size.width;
    case Kind::check: return 15;
    case Kind::submenu: return 13;
    case Kind::selection: return 14;
    case Kind::none: return 0;
  }
  return 0;
}

NativeMenuRow::NativeMenuRow(std::string title, std::optional<std::string> subtitle, ui::ImagePtr image,
                             std::function<void()> action)
    : label_(std::move(title)),
      foregroundColor_(tamselForeground()),
      subtitle_(std::move(subtitle)),
      rowImage_(std::move(image)),
      onActivate_(std::move(action)),
      pointerStart_(ui::Application::shared().mouseLocation()),
      iconView_(std::make_shared<ui::ImageView>()),
      indicatorView_(std::make_shared<ui::ImageView>()),
      switchView_(std::make_shared<NativeSwitch>()),
      chevron_(std::make_shared<NativeChevron>("submenu-chevron", 90, 0.2)) {
  setBordered(false);
  ui::Button::setTitle(label_);
  setAction([this] { activate(); });
  setAccessibilityRole("AXMenuItem");
  setAccessibilityLabel(label_);
  if (subtitle_) setAccessibilityHelp(*subtitle_);
  iconView_->setImage(rowImage_);
  iconView_->setImageScaling(ui::ImageScaling::proportionallyUpOrDown);
  iconView_->setAccessibilityElement(false);
  indicatorView_->setAccessibilityElement(false);
  // Layer-backed so that presses can scale it.
  setWantsLayer(true);
}

void NativeMenuRow::installSubviews() {
  addSubview(iconView_);
  addSubview(indicatorView_);
  switchView_->setHidden(true);
  addSubview(switchView_);
  chevron_->setHidden(true);
  addSubview(chevron_);
}

void NativeMenuRow::reuse(std::string title, std::optional<std::string> subtitle, ui::ImagePtr image,
                          std::function<void()> action) {
  setLabel(std::move(title));
  setSubtitle(std::move(subtitle));
  setRowImage(std::move(image));
  setOnActivate(std::move(action));
  setTextSize(13);
  setTextWeight(ui::FontWeight::regular);
  setTextAlignment(ui::TextAlignment::left);
  setTextInset(33);
  setIconInset(8);
  setIconSize(15);
  setForegroundColor(tamselForeground());
  setTrailing(std::nullopt);
  setIconBackground(std::nullopt);
  setAccessory(Accessory::none());
  setStyle(Style::standard());
  setDimsWhenDisabled(true);
  setOnHover(nullptr);
  setIsCurrent(false);
  setEnabled(true);
  setToolTip({});
  setAccessibilityHelp(subtitle_.value_or(""));
  setNeedsLayout(true);
  setNeedsDisplay(true);
}

void NativeMenuRow::resetPointerTracking() { pointerStart_ = ui::Application::shared().mouseLocation(); }

void NativeMenuRow::setLabel(std::string label) {
  label_ = std::move(label);
  ui::Button::setTitle(label_);
  setAccessibilityLabel(label_);
  setNeedsDisplay(true);
}

void NativeMenuRow::setRowImage(ui::ImagePtr image) {
  rowImage_ = std::move(image);
  iconView_->setImage(rowImage_);
}

void NativeMenuRow::setIconBackground(std::optional<ui::Color> c) {
  iconBackground_ = std::move(c);
  setNeedsDisplay(true);
  setNeedsLayout(true);
}

void NativeMenuRow::setStyle(Style s) {
  style_ = std::move(s);
  setNeedsDisplay(true);
  setNeedsLayout(true);
}

void NativeMenuRow::setIsCurrent(bool c) {
  isCurrent_ = c;
  setNeedsDisplay(true);
}

void NativeMenuRow::setMenuHighlighted(bool h) {
  menuHighlighted_ = h;
  setNeedsDisplay(true);
}

void NativeMenuRow::setAccessory(Accessory a) {
  accessory_ = a;
  updateAccessory();
}

void NativeMenuRow::updateAccessory() {
  using Kind = Accessory::Kind;
  ui::ImagePtr indicator;
  ui::Color tint = tamselMuted();
  if (accessory_.kind == Kind::check && accessory_.value) indicator = NativeIcons::image("check");
  if (accessory_.kind == Kind::submenu) indicator = NativeIcons::image("submenu-chevron");
  if (accessory_.kind == Kind::selection) {
    indicator = NativeIcons::image("selection-check");
    tint = tamselHover();
  }
  indicatorView_->setImage(indicator);
  indicatorView_->setContentTintColor(tint);
  switchView_->setHidden(accessory_.kind != Kind::toggle);
  if (accessory_.kind == Kind::toggle) switchView_->set(accessory_.value, accessory_.switchStyle);
  chevron_->setHidden(accessory_.kind != Kind::disclosure);
  if (accessory_.kind == Kind::disclosure) chevron_->set(accessory_.value);
  if (accessory_.kind == Kind::toggle || accessory_.kind == Kind::check)
    setAccessibilityValue(accessory_.value);
  else
    setAccessibilityValue({});
  setNeedsLayout(true);
  setNeedsDisplay(true);
}

void NativeMenuRow::layout() {
  ui::Button::layout();
  double w = bounds().width(), cy = contentCenterY(), a = foregroundAlpha(), h = accessory_.width() / 2;
  double s = rowImage_ ? std::min(iconSize_, rowImage_->size().width) : iconSize_;
  iconView_->setFrame({iconInset_ + (iconSize_ - s) / 2, cy - s / 2, s, s});
  ui::Color iconTint = iconBackground_ ? ui::Color::whiteColor() : foregroundColor_;
  if (style_.kind == Style::Kind::accent) iconTint = style_.icon;
  iconView_->setContentTintColor(iconTint);
  iconView_->setAlphaValue(a);

  double t = indicatorView_->image() ? indicatorView_->image()->size().width : 0;
  indicatorView_->setFrame({w - 8 - h - t / 2, cy - t / 2, t, t});
  indicatorView_->setAlphaValue(a);

  ui::Size sw = NativeSwitch::metrics(switchView_->style()).size;
  switchView_->setFrame({w - 8 - sw.width, cy - sw.height / 2, sw.width, sw.height});
  switchView_->setAlphaValue(a);

  ui::Size c = chevron_->image() ? chevron_->image()->size() : ui::Size{};
  chevron_->setFrame({w - 8 - h - c.width / 2, cy - c.height / 2, c.width, c.height});
  chevron_->setAlphaValue(a);
}

void NativeMenuRow::draw(ui::GraphicsContext& context, const ui::Rect&) {
  bool highlighted = menuHighlighted_ || isHighlighted() || isCurrent_;
  double a = foregroundAlpha(), w = bounds().width(), cy = contentCenterY();
  std::optional<ui::Rgba> fill;
  double radius = 8;
  static const ui::Rgba black{0, 0, 0, 1};
  switch (style_.kind) {
    case Style::Kind::accent: {
      ui::Rgba c = style_.background.cgColor();
      fill = highlighted ? c.blended(0.05, black) : c;
      radius = 6;
      break;
    }
    case Style::Kind::filled: {
      ui::Rgba c = style_.background.cgColor();
      fill = highlighted ? c.blended(0.08, black) : c;
      break;
    }
    case Style::Kind::standard:
      if (highlighted) fill = tamselHover().cgColor().withAlpha(0.7);
      break;
  }
  if (fill) context.fill(ui::Path::roundedRect(bounds(), radius, radius), fill->withAlpha(fill->alpha * a));
  if (iconBackground_)
    context.fill(ui::Path::ellipse({iconInset_, cy - 7.5, 15, 15}), iconBackground_->cgColor().withAlpha(a));
  if (accessory_.kind == Accessory::Kind::selection)
    context.fill(ui::Path::ellipse({w - 8 - 14, cy - 7, 14, 14}), tamselForeground().cgColor());
  drawContent(context);
}

NativeMenuRow::TextBoxes NativeMenuRow::textBoxes() const {
  double w = bounds().width(), cy = contentCenterY();
  double r = accessory_.textReserve();
  std::string trailing = trailing_.value_or("");
  double tw = trailing.empty() ? 0 : ui::measureText(trailing, ui::Font::systemFont(11)).width;
  double reserved = r + (trailing.empty() ? 0 : tw + 10);
  double lw = std::max(0.0, w - textInset_ - 8 - reserved);
  return {{textInset_, subtitle_ ? cy - 16 : cy - 9, lw, 18},
          {textInset_, cy + 2, lw, 14},
          {w - 8 - r - tw, cy - 7, tw, 14}};
}

void NativeMenuRow::drawContent(ui::GraphicsContext&) {
  ui::Color labelColor = foregroundColor_.withAlpha(foregroundAlpha());
  ui::Rect b = bounds();
  if (textAlignment_ == ui::TextAlignment::center) {
    drawNativeText(label_, b.insetBy(3, 0), ui::Font::systemFont(textSize_, textWeight_), labelColor,
                   ui::TextAlignment::center);
    return;
  }
  if (style_.kind == Style::Kind::filled) {
    drawNativeText(label_, b.insetBy(12, 0), ui::Font::systemFont(textSize_), ui::Color::whiteColor(),
                   ui::TextAlignment::center);
    return;
  }
  TextBoxes boxes = textBoxes();
  if (trailing_ && !trailing_->empty())
    drawNativeText(*trailing_, boxes.trailing, ui::Font::systemFont(11), tamselMuted());
  drawNativeText(label_, boxes.label, ui::Font::systemFont(textSize_, textWeight_), labelColor);
  if (subtitle_) drawNativeText(*subtitle_, boxes.subtitle, ui::Font::systemFont(11), tamselMuted());
}

void NativeMenuRow::updateTrackingAreas() {
  if (tracking_) removeTrackingArea(tracking_);
  tracking_ =
      std::make_shared<ui::TrackingArea>(visibleRect(),
                                         ui::TrackingArea::mouseEnteredAndExited | ui::TrackingArea::mouseMoved |
                                             ui::TrackingArea::activeInActiveApp | ui::TrackingArea::inVisibleRect,
                                         shared_from_this());
  addTrackingArea(tracking_);
}

void NativeMenuRow::hover() {
  if (!isEnabled()) return;
  // A menu that opens under a resting pointer highlights nothing until it moves.
  if (ui::Application::shared().mouseLocation() == pointerStart_) return;
  if (menuHighlighted_) return;
  setMenuHighlighted(true);
  if (onHover_) onHover_();
}

void NativeMenuRow::activate() {
  if (isEnabled() && onActivate_) {
    auto action = onActivate_;  // the action may replace itself
    action();
  }
}

void NativeMenuRow::startTracking(ui::Point) {
  if (style_.kind != Style::Kind::accent) return;
  NativeScale::set(*this, 0.995, 0.1, {0, 0, 0.2, 1});
  ui::Transaction::flush();
}

void NativeMenuRow::stopTracking(ui::Point, ui::Point, bool) {
  if (style_.kind != Style::Kind::accent) return;
  NativeScale::set(*this, 1, 0.1, {0, 0, 0.2, 1});
}

// NativeMenuPanel

const NativeBoxShadow NativeBoxShadow::sm{2, 6, 0, 0.06, std::nullopt};
const NativeBoxShadow NativeBoxShadow::md{4, 10, -2, 0.1, std::nullopt};
const NativeBoxShadow NativeBoxShadow::lg{12, 24, -4, 0.1, std::nullopt};
const NativeBoxShadow NativeBoxShadow::xl2{24, 52, -12, 0.25, std::nullopt};

NativeMenuPanel::NativeMenuPanel(ui::Rect frame) : NativeFlippedView(frame) {
  setWantsLayer(true);
  {
    ui::TransactionScope quiet(true);
    layer()->setCornerRadius(12);
    layer()->setBorderWidth(1);
    hairline_->setName(hairlineName);
    hairline_->setBorderWidth(0.5);
  }
  layer()->addSublayer(hairline_);
  setAccessibilityRole("AXMenu");
  updateColors();
  placeHairline();
}

void NativeMenuPanel::setDrawsHairline(bool draws) {
  drawsHairline_ = draws;
  placeHairline();
}

void NativeMenuPanel::setCornerRadius(double radius) {
  if (!layer()) return;
  {
    ui::TransactionScope quiet(true);
    layer()->setCornerRadius(radius);
  }
  placeHairline();
}

void NativeMenuPanel::setBoxShadow(std::optional<NativeBoxShadow> shadow) {
  if (shadow == boxShadow_) return;
  boxShadow_ = shadow;
  updateColors();
  placeHairline();
}

void NativeMenuPanel::setFrameSize(ui::Size size) {
  NativeFlippedView::setFrameSize(size);
  placeHairline();
}

void NativeMenuPanel::updateColors() {
  const auto& l = layer();
  ui::TransactionScope quiet(true);
  performWithEffectiveAppearance([&] {
    l->setBackgroundColor(tamselBackground().cgColor());
    l->setBorderColor(tamselEdge().cgColor());
    hairline_->setBorderColor(tamselEdgeHairline().cgColor());
  });
  const auto& shadow = boxShadow();
  if (!shadow) {
    l->setShadowOpacity(0);
    return;
  }
  // The view's shadow is its layer's: colour with the alpha, full opacity.
  double alpha = effectiveAppearance().isDark() ? shadow->darkOpacity.value_or(shadow->opacity) : shadow->opacity;
  l->setShadowColor(ui::Rgba{0, 0, 0, alpha});
  l->setShadowOpacity(1);
  l->setShadowRadius(shadow->blur / 2);
  l->setShadowOffset({0, shadow->y});
}

void NativeMenuPanel::placeHairline() {
  const auto& l = layer();
  if (!l) return;
  ui::TransactionScope quiet(true);
  hairline_->setHidden(!drawsHairline());
  ui::Rect b = bounds();
  hairline_->setFrame(b.insetBy(-0.5, -0.5));
  hairline_->setCornerRadius(cornerRadius() + 0.5);
  l->setShadowPath(shadowPath(b));
}

std::optional<ui::Path> NativeMenuPanel::shadowPath(const ui::Rect& rect) const {
  const auto& shadow = boxShadow();
  if (!shadow) return std::nullopt;
  ui::Rect grown{rect.minX() - shadow->spread, rect.minY() - shadow->spread, rect.width() + 2 * shadow->spread,
                 rect.height() + 2 * shadow->spread};
  if (!(grown.size.width > 0) || !(grown.size.height > 0)) return std::nullopt;
  double radius = std::min({std::max(0.0, cornerRadius() + shadow->spread), grown.width() / 2, grown.height() / 2});
  return ui::Path::roundedRect(grown, radius, radius);
}

// NativeLoaderSpinner

NativeLoaderSpinner::NativeLoaderSpinner(ui::Color tint) : tint_(std::move(tint)) {
  setWantsLayer(true);
  shape_->setFillColor(std::nullopt);
  shape_->setLineCap(ui::LineCap::round);
  layer()->addSublayer(shape_);
  setAccessibilityElement(false);
  updateColor();
}

void NativeLoaderSpinner::setTint(ui::Color tint) {
  tint_ = std::move(tint);
  updateColor();
}

void NativeLoaderSpinner::updateColor() {
  ui::TransactionScope quiet(true);
  performWithEffectiveAppearance([&] { shape_->setStrokeColor(tint_.cgColor()); });
}

bool NativeLoaderSpinner::turnsFlipped() const { return !layer() || layer()->contentsAreFlipped(); }

void NativeLoaderSpinner::layout() {
  NativeFlippedView::layout();
  ui::TransactionScope quiet(true);
  ui::Rect b = bounds();
  shape_->setFrame(b);
  // Designed on a 24-point grid; the ring scales with the width.
  double u = b.width() / 24;
  constexpr double pi = std::numbers::pi;
  ui::Path ring;
  // From the top through the left and the bottom to the right, either way up.
  if (turnsFlipped())
    ring.addArc(b.center(), 9 * u, -pi / 2, -2 * pi, true);
  else
    ring.addArc(b.center(), 9 * u, pi / 2, 2 * pi, false);
  shape_->setPath(ring);
  shape_->setLineWidth(2 * u);
}

void NativeLoaderSpinner::setHidden(bool hidden) {
  NativeFlippedView::setHidden(hidden);
  updateMotion();
}

void NativeLoaderSpinner::updateMotion() {
  if (!window() || isHiddenOrHasHiddenAncestor()) {
    shape_->removeAllAnimations();
    return;
  }
  if (shape_->animation("reveal")) return;
  ui::BasicAnimation reveal("opacity");
  reveal.fromValue = 0.0;
  reveal.toValue = 0.0;
  reveal.duration = 0.15;
  reveal.removedOnCompletion = false;
  shape_->addAnimation(reveal, "reveal");
  if (reducesMotion()) return;
  ui::BasicAnimation turn("transform.rotation.z");
  turn.byValue = turnsFlipped() ? 2 * std::numbers::pi : -2 * std::numbers::pi;
  turn.duration = 1;
  turn.repeatCount = ui::Animation::infinity;
  shape_->addAnimation(turn, "turn");
}

// NativeProfileColorSlider

NativeProfileColorSlider::NativeProfileColorSlider(Colors colors, const std::optional<std::string>& selected,
                                                   std::function<void(const std::string&)> onSelect)
    : onSelect_(std::move(onSelect)) {
  // The platform slider starts at 0…1; an empty list keeps 0…0.
  setMaxValue(0);
  update(std::move(colors), selected);
  setAction([this] { changed(); });
  setContinuous(true);
  setAccessibilityLabel("Profile color");
}

void NativeProfileColorSlider::update(Colors colors, const std::optional<std::string>& selected) {
  bool sameIds =
      colors.size() == colors_.size() && std::equal(colors.begin(), colors.end(), colors_.begin(),
                                                    [](const auto& a, const auto& b) { return a.id == b.id; });
  colors_ = std::move(colors);
  int count = static_cast<int>(colors_.size());
  if (!sameIds || count != numberOfTickMarks()) {
    setMinValue(0);
    setMaxValue(count >= 2 ? count - 1 : 0);
    setNumberOfTickMarks(count);
    setAllowsTickMarkValuesOnly(true);
  }
  long index = 0;
  if (selected)
    if (auto it = std::find_if(colors_.begin(), colors_.end(), [&](const auto& c) { return c.id == *selected; });
        it != colors_.end())
      index = it - colors_.begin();
  if (index != integerValue()) setIntegerValue(index);
  // Always: the same ids may come with new colour values.
  setNeedsDisplay(true);
}

void NativeProfileColorSlider::changed() {
  long i = integerValue();
  if (i < 0 || i >= static_cast<long>(colors_.size())) return;
  const auto& color = colors_[static_cast<size_t>(i)];
  setAccessibilityValueDescription(color.label);
  if (onSelect_) onSelect_(color.id);
}

std::vector<ui::Rgba> NativeProfileColorSlider::trackColors() const {
  bool dark = effectiveAppearance().isDark();
  std::vector<ui::Rgba> out;
  for (const auto& c : colors_)
    if (auto converted = colorWithHex(dark ? c.dark : c.light)) out.push_back(converted->cgColor());
  return out;
}

std::vector<ui::Point> NativeProfileColorSlider::dotCenters() const {
  ui::Rect b = bounds();
  size_t n = trackColors().size();
  double step = (b.width() - 22) / std::max<double>(static_cast<double>(n) - 1, 1);
  std::vector<ui::Point> out;
  for (size_t i = 0; i < n; ++i) out.push_back({11 + static_cast<double>(i) * step, b.midY()});
  return out;
}

ui::Point NativeProfileColorSlider::knobCenter() const {
  ui::Rect b = bounds();
  return {13 + doubleValue() / std::max(maxValue(), 1.0) * (b.width() - 26), b.midY()};
}

void NativeProfileColorSlider::draw(ui::GraphicsContext& context, const ui::Rect&) {
  ui::Rect b = bounds();
  ui::Rect track = b.insetBy(0, (b.height() - 18) / 2);
  ui::Path trackPath = ui::Path::roundedRect(track, 9, 9);
  std::vector<ui::Rgba> stops = trackColors();
  if (stops.size() >= 2) {
    std::vector<ui::GradientStop> gradient;
    for (size_t i = 0; i < stops.size(); ++i)
      gradient.push_back({static_cast<double>(i) / static_cast<double>(stops.size() - 1), stops[i]});
    context.saveGState();
    context.clip(trackPath);
    context.drawLinearGradient(gradient, {track.minX(), track.midY()}, {track.maxX(), track.midY()});
    context.restoreGState();
  } else {
    // One colour fills the track alone; none leaves the neutral input grey.
    context.fill(trackPath, stops.empty() ? tamselInput().cgColor() : stops.front());
  }
  for (ui::Point p : dotCenters()) context.fill(ui::Path::ellipse({p.x - 2.5, p.y - 2.5, 5, 5}), ui::Rgba{1, 1, 1, 1});
  ui::Point k = knobCenter();
  ui::Path knob = ui::Path::ellipse({k.x - 13, k.y - 13, 26, 26});
  context.fill(knob, ui::Rgba{1, 1, 1, 1});
  context.stroke(knob, ui::Rgba{0, 0, 0, 0.15}, 1);
}

}  // namespace tamsel_ui
