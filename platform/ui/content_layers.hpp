#pragma once
// Layers that draw their own content: a text layer (one string in a font,
// aligned in the layer's bounds and laid out with Pango when drawn) and a
// linear gradient layer (colour stops between two points given as fractions
// of the bounds), which also serves as a mask. The renderer draws both and
// the tree dump shows what they hold.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/layer.hpp"
#include "platform/ui/text.hpp"

namespace ui {

class TextLayer : public Layer {
 public:
  static std::shared_ptr<TextLayer> make() { return std::make_shared<TextLayer>(); }
  const char* className() const override { return "TextLayer"; }

  const std::string& string() const { return string_; }
  void setString(std::string s) { string_ = std::move(s); }
  // The face; its size is `fontSize`.
  const Font& font() const { return font_; }
  void setFont(Font f) { font_ = std::move(f); }
  double fontSize() const { return fontSize_; }
  void setFontSize(double s);
  TextAlignment alignmentMode() const { return alignment_; }
  void setAlignmentMode(TextAlignment a) { alignment_ = a; }
  std::optional<Rgba> foregroundColor() const { return foregroundColor_; }
  void setForegroundColor(std::optional<Rgba> c);
  // The font at its size, as drawn.
  Font effectiveFont() const;

  std::optional<Value> valueForKeyPath(const std::string& keyPath) const override;
  bool setValueForKeyPath(const std::string& keyPath, const Value& value) override;

 protected:
  std::shared_ptr<Layer> makeEmptyCopy() const override { return std::make_shared<TextLayer>(); }
  void copyPropertiesTo(Layer& copy) const override;

 private:
  std::string string_;
  Font font_;
  double fontSize_ = 36;
  TextAlignment alignment_ = TextAlignment::natural;
  std::optional<Rgba> foregroundColor_ = Rgba{1, 1, 1, 1};
};

class GradientLayer : public Layer {
 public:
  static std::shared_ptr<GradientLayer> make() { return std::make_shared<GradientLayer>(); }
  const char* className() const override { return "GradientLayer"; }

  const std::vector<Rgba>& colors() const { return colors_; }
  void setColors(std::vector<Rgba> c) { colors_ = std::move(c); }
  // One location a colour in [0, 1]; empty spaces the colours evenly.
  const std::vector<double>& locations() const { return locations_; }
  void setLocations(std::vector<double> l) { locations_ = std::move(l); }
  // In fractions of the bounds.
  Point startPoint() const { return start_; }
  void setStartPoint(Point p) { change("startPoint", p); }
  Point endPoint() const { return end_; }
  void setEndPoint(Point p) { change("endPoint", p); }

  std::optional<Value> valueForKeyPath(const std::string& keyPath) const override;
  bool setValueForKeyPath(const std::string& keyPath, const Value& value) override;

 protected:
  std::shared_ptr<Layer> makeEmptyCopy() const override { return std::make_shared<GradientLayer>(); }
  void copyPropertiesTo(Layer& copy) const override;

 private:
  std::vector<Rgba> colors_;
  std::vector<double> locations_;
  Point start_{0.5, 0};
  Point end_{0.5, 1};
};

}  // namespace ui
