#pragma once
// The rounded card menus, popovers, toasts and prompts are drawn on, with
// its web-style box shadow. Main thread only.

#include <optional>

#include "TamselUI/kit/NativeSurface.hpp"
#include "platform/ui/layer.hpp"

namespace tamsel_ui {

// A drop shadow described like a web box shadow.
struct NativeBoxShadow {
  double y = 0;
  double blur = 0;  // the drawn blur radius is half of it
  double spread = 0;
  double opacity = 0;
  std::optional<double> darkOpacity;  // none: `opacity` in the dark too

  static const NativeBoxShadow sm, md, lg, xl2;
  bool operator==(const NativeBoxShadow&) const = default;
};

// The rounded card menus, popovers, toasts and prompts are drawn on: filled,
// bordered, with a hairline just outside its edge and a box shadow.
class NativeMenuPanel : public NativeFlippedView {
 public:
  static constexpr const char* hairlineName = "edge-hairline";

  explicit NativeMenuPanel(ui::Rect frame = {});
  std::string className() const override { return "NativeMenuPanel"; }

  virtual bool drawsHairline() const { return drawsHairline_; }
  virtual void setDrawsHairline(bool draws);
  virtual double cornerRadius() const { return layer() ? layer()->cornerRadius() : 0; }
  virtual void setCornerRadius(double radius);
  virtual const std::optional<NativeBoxShadow>& boxShadow() const { return boxShadow_; }
  virtual void setBoxShadow(std::optional<NativeBoxShadow> shadow);
  // The shape that casts the shadow for a rectangle; none without a shadow
  // or when the spread leaves nothing.
  virtual std::optional<ui::Path> shadowPath(const ui::Rect& rect) const;
  const std::shared_ptr<ui::Layer>& hairline() const { return hairline_; }

  void viewDidChangeEffectiveAppearance() override { updateColors(); }
  void setFrameSize(ui::Size size) override;
  void layout() override {
    NativeFlippedView::layout();
    placeHairline();
  }

 private:
  void updateColors();
  void placeHairline();

  std::shared_ptr<ui::Layer> hairline_ = ui::Layer::make();
  bool drawsHairline_ = true;
  std::optional<NativeBoxShadow> boxShadow_ = NativeBoxShadow::md;
};

}  // namespace tamsel_ui
