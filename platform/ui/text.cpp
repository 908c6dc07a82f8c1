#include "platform/ui/text.hpp"

namespace ui {

Font Font::systemFont(double size, FontWeight weight) {
  Font f;
  f.size = size;
  f.weight = weight;
  return f;
}

Font Font::monospacedDigitSystemFont(double size, FontWeight weight) {
  Font f = systemFont(size, weight);
  f.monospacedDigits = true;
  return f;
}

Font Font::monospacedSystemFont(double size, FontWeight weight) {
  Font f;
  f.family = "DejaVu Sans Mono";
  f.size = size;
  f.weight = weight;
  f.monospaced = true;
  return f;
}

void AttributedString::append(std::string text, TextAttributes attributes) {
  if (text.empty()) return;
  runs_.push_back({std::move(text), std::move(attributes)});
}

void AttributedString::append(const AttributedString& other) {
  for (const auto& r : other.runs_) runs_.push_back(r);
}

void AttributedString::setParagraphStyle(const ParagraphStyle& style) {
  for (auto& r : runs_) r.attributes.paragraphStyle = style;
}

std::string AttributedString::string() const {
  std::string s;
  for (const auto& r : runs_) s += r.text;
  return s;
}

}  // namespace ui
