#include "platform/ui/content_layers.hpp"

namespace ui {

void TextLayer::setFontSize(double s) { change("fontSize", s); }

void TextLayer::setForegroundColor(std::optional<Rgba> c) {
  if (!c) {
    foregroundColor_.reset();
    return;
  }
  change("foregroundColor", *c);
}

Font TextLayer::effectiveFont() const {
  Font f = font_;
  f.size = fontSize_;
  return f;
}

std::optional<Value> TextLayer::valueForKeyPath(const std::string& k) const {
  if (k == "fontSize") return fontSize_;
  if (k == "foregroundColor") return foregroundColor_ ? Value{*foregroundColor_} : Value{Rgba{0, 0, 0, 0}};
  return Layer::valueForKeyPath(k);
}

bool TextLayer::setValueForKeyPath(const std::string& k, const Value& v) {
  if (k == "fontSize") {
    auto num = std::get_if<double>(&v);
    if (!num) return false;
    fontSize_ = *num;
    return true;
  }
  if (k == "foregroundColor") {
    if (auto c = std::get_if<Rgba>(&v))
      foregroundColor_ = *c;
    else
      foregroundColor_.reset();
    return true;
  }
  return Layer::setValueForKeyPath(k, v);
}

void TextLayer::copyPropertiesTo(Layer& copy) const {
  Layer::copyPropertiesTo(copy);
  auto& c = static_cast<TextLayer&>(copy);
  c.string_ = string_;
  c.font_ = font_;
  c.fontSize_ = fontSize_;
  c.alignment_ = alignment_;
  c.foregroundColor_ = foregroundColor_;
}

std::optional<Value> GradientLayer::valueForKeyPath(const std::string& k) const {
  if (k == "startPoint") return start_;
  if (k == "endPoint") return end_;
  return Layer::valueForKeyPath(k);
}

bool GradientLayer::setValueForKeyPath(const std::string& k, const Value& v) {
  if (k == "startPoint" || k == "endPoint") {
    auto p = std::get_if<Point>(&v);
    if (!p) return false;
    (k == "startPoint" ? start_ : end_) = *p;
    return true;
  }
  return Layer::setValueForKeyPath(k, v);
}

void GradientLayer::copyPropertiesTo(Layer& copy) const {
  Layer::copyPropertiesTo(copy);
  auto& c = static_cast<GradientLayer&>(copy);
  c.colors_ = colors_;
  c.locations_ = locations_;
  c.start_ = start_;
  c.end_ = end_;
}

}  // namespace ui
