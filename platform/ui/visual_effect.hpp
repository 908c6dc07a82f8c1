#pragma once
// Backgrounds behind translucent panels: the visual-effect view (a material
// drawn behind the window's content, cut by an optional mask image with cap
// insets) and the glass view of newer systems, which the toolkit offers only
// through the class registry below, as the platform does on systems that
// have it. Code that wants glass looks the class up by name and configures it
// through key-value coding, so it runs with and without it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ui/view.hpp"

namespace ui {

enum class VisualEffectMaterial { menu, popover, sidebar, hudWindow, windowBackground };
enum class VisualEffectBlendingMode { behindWindow, withinWindow };
enum class VisualEffectState { followsWindowActiveState, active, inactive };

class VisualEffectView : public View {
 public:
  explicit VisualEffectView(Rect frame = {}) : View(frame) {}
  std::string className() const override { return "VisualEffectView"; }
  VisualEffectMaterial material() const { return material_; }
  void setMaterial(VisualEffectMaterial m) { material_ = m; }
  VisualEffectBlendingMode blendingMode() const { return blending_; }
  void setBlendingMode(VisualEffectBlendingMode b) { blending_ = b; }
  VisualEffectState state() const { return state_; }
  void setState(VisualEffectState s) { state_ = s; }
  // The material shows only where the mask is opaque; the mask is stretched
  // to the bounds by its cap insets.
  ImagePtr maskImage() const { return mask_; }
  void setMaskImage(ImagePtr mask) { mask_ = std::move(mask); }
  void draw(GraphicsContext& context, const Rect& dirty) override;

 private:
  VisualEffectMaterial material_ = VisualEffectMaterial::windowBackground;
  VisualEffectBlendingMode blending_ = VisualEffectBlendingMode::behindWindow;
  VisualEffectState state_ = VisualEffectState::followsWindowActiveState;
  ImagePtr mask_;
};

// Draws `image` into `rect` keeping its cap insets at their size.
void drawNinePart(GraphicsContext& context, const Image& image, const Rect& rect);

// The glass view: a rounded translucent pane around its content view.
class GlassEffectView : public View {
 public:
  explicit GlassEffectView(Rect frame = {}) : View(frame) {}
  std::string className() const override { return "GlassEffectView"; }
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double r) { cornerRadius_ = r; }
  std::shared_ptr<View> contentView() const { return content_.lock(); }
  // The content fills the glass and becomes its only subview.
  void setContentView(const std::shared_ptr<View>& view);
  void draw(GraphicsContext& context, const Rect& dirty) override;

 private:
  double cornerRadius_ = 0;
  std::weak_ptr<View> content_;
};

// Classes looked up by name at run time, with the selectors their instances
// answer and key-value coding.
using KeyValue = std::variant<double, std::shared_ptr<View>>;
struct ViewClass {
  std::function<std::shared_ptr<View>(Rect)> make;
  std::vector<std::string> instanceSelectors;
  // False when the key is unknown to the class.
  std::function<bool(View&, std::string_view key, const KeyValue& value)> setValueForKey;
  bool instancesRespondTo(std::string_view selector) const;
};
const ViewClass* classNamed(std::string_view name);
void registerViewClass(std::string name, ViewClass viewClass);
void unregisterViewClass(std::string_view name);

// The glass view's class is absent by default; these add ("NSGlassEffectView",
// answering "setContentView:" and "setCornerRadius:") and remove it.
void registerGlassEffectView();
void unregisterGlassEffectView();

}  // namespace ui
