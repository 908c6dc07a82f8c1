#include "TamselUI/kit/controls/NativeMenuRow.hpp"

#include <algorithm>
#include <cmath>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeScale.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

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
  setKeepsLabelEnd(false);
  setKeepsSubtitleEnd(false);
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

namespace {

// What a kept host end needs beyond a one-line box `height` points tall.
double extraFor(const std::string& text, double width, const ui::Font& font, double height) {
  const NativeHostLine shown = nativeHostLine(text, width, font);
  return shown.wraps ? std::max(0.0, std::ceil(nativeHostHeight(shown)) - height) : 0;
}

}  // namespace

NativeMenuRow::TextBoxes NativeMenuRow::textBoxes() const {
  double w = bounds().width(), cy = contentCenterY();
  double r = accessory_.textReserve();
  std::string trailing = trailing_.value_or("");
  // The trailing text never takes more than the row's width: it is measured no further.
  double tw = trailing.empty() ? 0 : nativeTextWidth(trailing, ui::Font::systemFont(11), w);
  double reserved = r + (trailing.empty() ? 0 : tw + 10);
  double lw = std::max(0.0, w - textInset_ - 8 - reserved);
  const bool keptEnds = textAlignment_ != ui::TextAlignment::center && style_.kind != Style::Kind::filled;
  const double labelExtra =
      keptEnds && keepsLabelEnd_ ? extraFor(label_, lw, ui::Font::systemFont(textSize_, textWeight_), 18) : 0;
  const double subtitleExtra =
      keptEnds && subtitle_ && keepsSubtitleEnd_ ? extraFor(*subtitle_, lw, ui::Font::systemFont(11), 14) : 0;
  const double top = cy - (labelExtra + subtitleExtra) / 2;
  return {{textInset_, subtitle_ ? top - 16 : top - 9, lw, 18 + labelExtra},
          {textInset_, top + 2 + labelExtra, lw, 14 + subtitleExtra},
          {w - 8 - r - tw, cy - 7, tw, 14}};
}

double NativeMenuRow::keptEndsExtraHeight() const {
  if (!keepsLabelEnd_ && !keepsSubtitleEnd_) return 0;
  const TextBoxes boxes = textBoxes();
  return boxes.label.height() - 18 + boxes.subtitle.height() - 14;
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
  if (keepsLabelEnd_)
    drawNativeTextKeepingEnd(label_, boxes.label, ui::Font::systemFont(textSize_, textWeight_), labelColor);
  else
    drawNativeText(label_, boxes.label, ui::Font::systemFont(textSize_, textWeight_), labelColor);
  if (subtitle_ && keepsSubtitleEnd_)
    drawNativeTextKeepingEnd(*subtitle_, boxes.subtitle, ui::Font::systemFont(11), tamselMuted());
  else if (subtitle_)
    drawNativeText(*subtitle_, boxes.subtitle, ui::Font::systemFont(11), tamselMuted());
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

}  // namespace tamsel_ui
