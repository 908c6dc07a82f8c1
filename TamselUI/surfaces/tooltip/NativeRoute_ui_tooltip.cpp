#include "TamselUI/surfaces/tooltip/NativeRoute_ui_tooltip.hpp"

#include <algorithm>
#include <cmath>

#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/text_layout.hpp"

namespace tamsel_ui {

namespace {

constexpr double kMargin = 10;
constexpr double kKeyGap = 3;
constexpr double kCapHeight = 18;

ui::ParagraphStyle tooltipParagraph() {
  ui::ParagraphStyle style;
  style.lineBreakMode = ui::LineBreakMode::charWrapping;
  style.minimumLineHeight = 16;
  style.maximumLineHeight = 16;
  return style;
}

}  // namespace

NativeRoute_ui_tooltip::NativeRoute_ui_tooltip(std::shared_ptr<NativeBridge> bridge)
    : NativeFlippedView(ui::Rect{}), state_(NativeTooltipState::make(std::move(bridge))) {
  setAccessibilityRole("AXHelpTag");
}

ui::AttributedString NativeRoute_ui_tooltip::text() const {
  ui::TextAttributes attributes;
  attributes.font = font_;
  attributes.foregroundColor = ui::Color::white(229.0 / 255);
  attributes.paragraphStyle = tooltipParagraph();
  return ui::AttributedString(presentation_ ? presentation_->text : std::string(), attributes);
}

void NativeRoute_ui_tooltip::present() {
  std::weak_ptr<NativeRoute_ui_tooltip> weak = std::static_pointer_cast<NativeRoute_ui_tooltip>(sharedView());
  subscription_ = state_->presentation.sink([weak](const std::optional<NativeTooltipPresentation>& value) {
    if (auto self = weak.lock()) self->update(value);
  });
  state_->connect();
}

void NativeRoute_ui_tooltip::dismiss() {
  subscription_.cancel();
  state_->disconnect();
  presentation_.reset();
}

void NativeRoute_ui_tooltip::update(const std::optional<NativeTooltipPresentation>& value) {
  presentation_ = value;
  if (!presentation_) {
    setNeedsDisplay(true);
    return;
  }
  const auto& shown = *presentation_;
  ui::Size available{shown.maxWidth - 2 * kMargin, shown.maxHeight - 2 * kMargin};
  // A cap wider than the bubble may be cannot show more of its key: each is
  // measured no further than that.
  std::vector<double> capWidths;
  for (const auto& key : shown.shortcutKeys)
    capWidths.push_back(std::max(std::ceil(nativeTextWidth(key, font_, available.width)) + 6, kCapHeight));
  double k = static_cast<double>(capWidths.size());
  double keysWidth = kKeyGap * std::max(k - 1, 0.0);
  for (double w : capWidths) keysWidth += w;
  double keyGap = capWidths.empty() ? 0 : 6;
  ui::Size measured = ui::measureText(text(), std::max(available.width - 18 - keysWidth - keyGap, 1.0));
  double th = std::max(std::ceil(measured.height), 16.0);
  double wantedHeight = !capWidths.empty() && th <= 18 ? 30 : th + 12;
  double wantedWidth = std::ceil(measured.width) + keysWidth + keyGap + 18;
  body_ = {kMargin, kMargin, std::min(wantedWidth, available.width), std::min(wantedHeight, available.height)};
  // The bubble's own size, not a standardised one: a maximum below the
  // margins gives it a negative side.
  const ui::Size bodySize = body_.size;
  textRect_ = {20, body_.midY() - th / 2, std::max(bodySize.width - 18 - keysWidth - keyGap, 1.0), th};
  keyRects_.clear();
  double x = body_.origin.x + bodySize.width - 8 - keysWidth;
  for (double w : capWidths) {
    keyRects_.push_back({x, body_.midY() - kCapHeight / 2, w, kCapHeight});
    x += w + kKeyGap;
  }
  setAccessibilityLabel(shown.text);
  setNeedsDisplay(true);
  // A maximum below the margins leaves no bubble; the size reported is then
  // never negative.
  ui::Size report{std::max(0.0, std::ceil(bodySize.width + 2 * kMargin)),
                  std::max(0.0, std::ceil(bodySize.height + 2 * kMargin))};
  std::weak_ptr<NativeRoute_ui_tooltip> weak = std::static_pointer_cast<NativeRoute_ui_tooltip>(sharedView());
  dispatch::MainQueue::main().post([weak, requestId = shown.requestId, report] {
    if (auto self = weak.lock()) self->state_->measured(requestId, report);
  });
}

int NativeRoute_ui_tooltip::textLineCount() const {
  ui::TextLayoutOptions options;
  options.width = textRect_.width();
  return ui::TextLayout(text(), options).lineCount();
}

void NativeRoute_ui_tooltip::draw(ui::GraphicsContext& context, const ui::Rect&) {
  if (!presentation_ || body_.isEmpty()) return;
  ui::Path bubble = ui::Path::roundedRect(body_, 8, 8);
  ui::Rgba surface;
  ui::Rgba edge;
  ui::Rgba hairline;
  performWithEffectiveAppearance([&] {
    surface = tamselDarkSurface().cgColor();
    edge = tamselDarkSurfaceEdge().cgColor();
    hairline = tamselDarkSurfaceHairline().cgColor();
  });
  // The shadow's blur radius is twice its standard deviation; its offset is
  // downward on the screen whichever way the view runs.
  ui::drawShadow(context, bubble, {0, context.isFlipped() ? 2.0 : -2.0}, 2.5, ui::Rgba{0, 0, 0, 0.4});
  context.fill(bubble, surface);
  context.stroke(ui::Path::roundedRect(body_.insetBy(0.5, 0.5), 7.5, 7.5), edge, 1);
  context.stroke(ui::Path::roundedRect(body_.insetBy(-0.25, -0.25), 8.25, 8.25), hairline, 0.5);

  ui::TextLayoutOptions options;
  options.width = textRect_.width();
  ui::TextLayout layout(text(), options);
  context.drawText(layout, {textRect_.minX(), context.isFlipped() ? textRect_.minY() : textRect_.maxY()});

  const auto& keys = presentation_->shortcutKeys;
  for (std::size_t i = 0; i < keys.size() && i < keyRects_.size(); ++i) {
    context.fill(ui::Path::roundedRect(keyRects_[i], 4, 4), ui::Rgba{1.0 / 3, 1.0 / 3, 1.0 / 3, 1});
    drawNativeText(keys[i], keyRects_[i], font_, ui::Color::white(0.8), ui::TextAlignment::center);
  }
}

}  // namespace tamsel_ui
