#include "TamselUI/kit/NativeMenuColumn.hpp"

#include <algorithm>
#include <cmath>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/text_layout.hpp"

namespace tamsel_ui {

NativeMenuLabel::NativeMenuLabel(std::string text) : text_(std::move(text)), color_(tamselMuted()) {
  setAccessibilityRole("AXStaticText");
  setAccessibilityLabel(text_);
}

void NativeMenuLabel::setColor(ui::Color color) {
  color_ = std::move(color);
  setNeedsDisplay(true);
}

void NativeMenuLabel::draw(ui::GraphicsContext&, const ui::Rect&) {
  drawNativeText(text_, bounds(), ui::Font::systemFont(11), color_);
}

NativeMenuNote::NativeMenuNote(std::string text) : text_(std::move(text)), color_(tamselMuted()) {
  setAccessibilityRole("AXStaticText");
  setAccessibilityLabel(text_);
}

void NativeMenuNote::setColor(ui::Color color) {
  color_ = std::move(color);
  setNeedsDisplay(true);
}

ui::AttributedString NativeMenuNote::attributed() const {
  ui::ParagraphStyle style;
  style.minimumLineHeight = 16;
  style.maximumLineHeight = 16;
  return ui::AttributedString(text_,
                              {.font = ui::Font::systemFont(12), .foregroundColor = color_, .paragraphStyle = style});
}

double NativeMenuNote::height(double width) const { return std::ceil(ui::measureText(attributed(), width).height); }

void NativeMenuNote::draw(ui::GraphicsContext& context, const ui::Rect&) {
  ui::TextLayout layout(attributed(), {.width = bounds().size.width});
  context.drawText(layout, bounds().origin);
}

void NativeMenuSeparator::draw(ui::GraphicsContext& context, const ui::Rect&) {
  context.fill(bounds(), tamselBorder().cgColor());
}

std::shared_ptr<ui::ScrollView> nativeMenuScrollView() {
  auto scroll = std::make_shared<ui::ScrollView>();
  scroll->setDrawsBackground(false);
  scroll->setAutomaticallyAdjustsContentInsets(false);
  scroll->setScrollerStyle(ui::ScrollerStyle::overlay);
  scroll->setHasVerticalScroller(true);
  scroll->setAutohidesScrollers(true);
  scroll->setHasBorder(false);
  return scroll;
}

NativeMenuColumn::NativeMenuColumn(ui::Rect frame) : NativeMenuPanel(frame), scroll_(nativeMenuScrollView()) {
  setBoxShadow(NativeBoxShadow::lg);
}

std::shared_ptr<NativeMenuColumn> NativeMenuColumn::make(ui::Rect frame) {
  auto column = std::make_shared<NativeMenuColumn>(frame);
  column->scroll_->setDocumentView(column->content_);
  column->addSubview(column->scroll_);
  return column;
}

NativeViewSet& NativeMenuColumn::views() {
  if (!views_) views_.emplace(content_);
  return *views_;
}

void NativeMenuColumn::reset(double width) {
  panelWidth_ = width;
  contentHeight_ = 6;
  views().begin();
  menuRows_.clear();
}

void NativeMenuColumn::removeAll() {
  views().removeAll();
  menuRows_.clear();
  contentHeight_ = 6;
}

void NativeMenuColumn::placeRow(const std::shared_ptr<NativeMenuRow>& r, double height) {
  r->setFrame({6, contentHeight_, panelWidth_ - 14, height});
  contentHeight_ += height;
  menuRows_.push_back(r);
}

void NativeMenuColumn::fitKeptEnds(const std::shared_ptr<NativeMenuRow>& r) {
  if (menuRows_.empty() || menuRows_.back() != r) return;
  const double extra = r->keptEndsExtraHeight();
  if (!(extra > 0)) return;
  ui::Rect frame = r->frame();
  frame.size.height += extra;
  r->setFrame(frame);
  contentHeight_ += extra;
}

std::shared_ptr<NativeMenuRow> NativeMenuColumn::row(const std::string& title, std::optional<std::string> icon,
                                                     std::optional<std::string> subtitle, double height,
                                                     std::function<void()> action) {
  auto r = row<NativeMenuRow>("row:" + title, height,
                              [&] { return NativeMenuRow::make<NativeMenuRow>(title, std::nullopt, nullptr, [] {}); });
  ui::ImagePtr image = icon ? NativeIcons::image(*icon) : nullptr;
  r->reuse(title, std::move(subtitle), std::move(image), std::move(action));
  return r;
}

void NativeMenuColumn::separator(double margin) {
  contentHeight_ += margin;
  auto s = views().view<NativeMenuSeparator>("separator", [] { return std::make_shared<NativeMenuSeparator>(); });
  s->setFrame({0, contentHeight_, panelWidth_ - 2, 1});
  contentHeight_ += margin + 1;
}

void NativeMenuColumn::label(const std::string& text, double height, std::optional<ui::Color> color) {
  auto l = views().view<NativeMenuLabel>("label:" + text, [&] { return std::make_shared<NativeMenuLabel>(text); });
  l->setColor(color ? *color : tamselMuted());
  l->setFrame({14, contentHeight_ + 6, panelWidth_ - 30, height - 12});
  contentHeight_ += height;
}

void NativeMenuColumn::note(const std::string& text, std::optional<ui::Color> color) {
  auto n = views().view<NativeMenuNote>("note:" + text, [&] { return std::make_shared<NativeMenuNote>(text); });
  n->setColor(color ? *color : tamselMuted());
  double width = panelWidth_ - 30;
  double h = n->height(width);
  n->setFrame({14, contentHeight_ + 6, width, h});
  contentHeight_ += h + 12;
}

void NativeMenuColumn::finish(double maxHeight) {
  views().end();
  contentHeight_ += 6;
  resize(maxHeight);
}

void NativeMenuColumn::resize(double maxHeight) {
  double h = std::min(maxHeight, contentHeight_ + 2);
  setFrame({frame().origin, {panelWidth_, h}});
  scroll_->setFrame({{1, 1}, {panelWidth_ - 2, std::max(h - 2, 0.0)}});
  content_->setFrame({0, 0, panelWidth_ - 2, contentHeight_});
  scroll_->setHasVerticalScroller(scroll_->contentSize().height < contentHeight_);
}

}  // namespace tamsel_ui
