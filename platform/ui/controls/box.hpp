#pragma once

#include <string>

#include "platform/ui/view.hpp"

namespace ui {

enum class BoxType { primary, separator, custom };

// A box; the separator type draws a one-point line across its bounds (a
// horizontal rule when wider than tall).
class Box : public View {
 public:
  explicit Box(Rect frame = {}) : View(frame) {}
  std::string className() const override { return "Box"; }
  BoxType boxType() const { return type_; }
  void setBoxType(BoxType t) { type_ = t; }
  void draw(GraphicsContext& context, const Rect& dirty) override;

 private:
  BoxType type_ = BoxType::primary;
};

}  // namespace ui
