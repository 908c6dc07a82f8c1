#include "TamselUI/kit/controls/NativeTextDrawing.hpp"

#include <algorithm>
#include <cmath>

#include "TamselUI/kit/NativePalette.hpp"
#include "common/text/utf16.hpp"
#include "common/url/public_suffix.hpp"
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

namespace {

void drawLine(const std::string& text, const ui::Rect& rect, const ui::Font& font, const ui::Color& color,
              ui::TextAlignment alignment, ui::LineBreakMode mode) {
  const bool fades = mode == ui::LineBreakMode::clipping;
  ui::GraphicsContext* context = ui::currentContext();
  ui::ParagraphStyle paragraph;
  paragraph.alignment = alignment;
  paragraph.lineBreakMode = mode;
  ui::TextAttributes attributes = attributesFor(font, color);
  attributes.paragraphStyle = paragraph;
  ui::AttributedString string(text, attributes);
  // The height of the line, and whether it is wider than the rectangle: a
  // measure that stops one point past the rectangle's width tells both, and
  // lays out no more than that of the text.
  ui::TextLayoutOptions measure;
  measure.maximumWidth = std::max(rect.width(), 0.0) + 1;
  ui::Size measured = ui::TextLayout(string, measure).size();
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

}  // namespace

void drawNativeText(const std::string& text, const ui::Rect& rect, const ui::Font& font, const ui::Color& color,
                    ui::TextAlignment alignment, bool fades) {
  drawLine(text, rect, font, color, alignment, fades ? ui::LineBreakMode::clipping : ui::LineBreakMode::truncatingTail);
}

void drawNativeTextKeepingEnd(const std::string& text, const ui::Rect& rect, const ui::Font& font,
                              const ui::Color& color) {
  const NativeHostLine shown = nativeHostLine(text, rect.width(), font);
  drawLine(shown.text, rect, shown.font, color, ui::TextAlignment::left, ui::LineBreakMode::truncatingHead);
}

std::string nativeRegistrableEnd(const std::string& host) { return url::registrable_domain(host); }

NativeHostLine nativeHostLine(const std::string& host, double width, const ui::Font& font) {
  const std::string line = nativeTextEnd(host, width, font.size);
  const double limit = std::max(width, 0.0) + 1;
  if (!(nativeTextWidth(line, font, limit) > width)) return {line, font};
  // Too wide: it must lose its start, and keep the whole registrable domain.
  const std::string domain = nativeRegistrableEnd(nativeTextEnd(host, 1e9, font.size));
  // Spaces, tabs and controls are no part of a host name: such a text only
  // keeps its end.
  if (std::any_of(domain.begin(), domain.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
    return {line, font};
  const std::string kept = domain.size() < host.size() ? "\xE2\x80\xA6" + domain : domain;
  // A host name is at most 253 characters: no more shrinking than this is
  // ever needed, and a text of any length costs about this much of it.
  const double needed = nativeTextWidth(kept, font, std::max(width, 1.0) * 256);
  if (!(needed > width)) return {line, font};
  ui::Font smaller = font;
  smaller.size = font.size * std::max(width, 1.0) / needed * 0.98;
  return {kept, smaller};
}

double nativeTextWidth(const std::string& text, const ui::Font& font, double limit) {
  ui::TextLayoutOptions options;
  options.maximumWidth = limit >= 1 ? limit : 1;  // NaN too
  return ui::TextLayout(text, font, tamselForeground(), options).size().width;
}

namespace {

// One line: a line break would start a second line below the one that
// shows, and with it the end that must show.
std::string onOneLine(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += ' ';  // next line
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += ' ';  // line and paragraph separators
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string nativeTextEnd(const std::string& text, double width, double fontSize) {
  // Characters of a quarter em each fill the line; a few more keep the cut
  // away from what shows.
  const double characters = std::max(width, 0.0) / (std::max(fontSize, 1.0) / 4) + 8;
  if (!(characters < static_cast<double>(text.size()))) return onOneLine(text);
  std::size_t keep = static_cast<std::size_t>(characters);
  // Count whole UTF-8 characters back from the end.
  std::size_t at = text.size();
  while (at > 0 && keep > 0) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) --keep;
  }
  if (at == 0) return onOneLine(text);
  return "\xE2\x80\xA6" + onOneLine(text.substr(at));  // an ellipsis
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
