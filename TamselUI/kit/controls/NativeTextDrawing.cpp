#include "TamselUI/kit/controls/NativeTextDrawing.hpp"

#include <algorithm>
#include <cmath>

#include "TamselUI/kit/NativePalette.hpp"
#include "common/text/utf16.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

namespace {

ui::TextAttributes attributesFor(const ui::Font& font, const ui::Color& color) {
  ui::TextAttributes a;
  a.font = font;
  a.foregroundColor = color;
  return a;
}

}  // namespace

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

}  // namespace tamsel_ui
