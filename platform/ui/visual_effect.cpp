#include "platform/ui/visual_effect.hpp"

#include <algorithm>
#include <map>

#include "platform/ui/graphics_context.hpp"

namespace ui {
namespace {

Rgba materialColor(VisualEffectMaterial m, bool dark) {
  switch (m) {
    case VisualEffectMaterial::menu:
    case VisualEffectMaterial::popover: return dark ? Rgba{0.17, 0.17, 0.18, 0.96} : Rgba{0.95, 0.95, 0.95, 0.96};
    case VisualEffectMaterial::hudWindow: return dark ? Rgba{0.12, 0.12, 0.12, 0.9} : Rgba{0.2, 0.2, 0.2, 0.9};
    default: return dark ? Rgba{0.2, 0.2, 0.2, 1} : Rgba{0.93, 0.93, 0.93, 1};
  }
}

std::map<std::string, ViewClass, std::less<>>& classes() {
  static auto* table = new std::map<std::string, ViewClass, std::less<>>();
  return *table;
}

}  // namespace

void drawNinePart(GraphicsContext& ctx, const Image& image, const Rect& rect) {
  const EdgeInsets& in = image.capInsets();
  Size s = image.size();
  // Columns and rows of the source (in image points) and of the target.
  double sx[4] = {0, in.left, s.width - in.right, s.width};
  double sy[4] = {0, in.top, s.height - in.bottom, s.height};
  double left = std::min(in.left, rect.width() / 2), right = std::min(in.right, rect.width() / 2);
  double top = std::min(in.top, rect.height() / 2), bottom = std::min(in.bottom, rect.height() / 2);
  double dx[4] = {rect.minX(), rect.minX() + left, rect.maxX() - right, rect.maxX()};
  double dy[4] = {rect.minY(), rect.minY() + top, rect.maxY() - bottom, rect.maxY()};
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) {
      Rect source{sx[col], sy[row], sx[col + 1] - sx[col], sy[row + 1] - sy[row]};
      Rect target{dx[col], dy[row], dx[col + 1] - dx[col], dy[row + 1] - dy[row]};
      if (source.isEmpty() || target.isEmpty()) continue;
      ctx.drawImage(image, target, source);
    }
}

void VisualEffectView::draw(GraphicsContext& ctx, const Rect&) {
  Rgba fill = materialColor(material_, effectiveAppearance().isDark());
  if (!mask_) {
    ctx.fill(bounds(), fill);
    return;
  }
  ctx.beginTransparencyLayer();
  ctx.fill(bounds(), fill);
  ctx.setBlendMode(BlendMode::destinationIn);
  drawNinePart(ctx, *mask_, bounds());
  ctx.endTransparencyLayer();
}

void GlassEffectView::setContentView(const std::shared_ptr<View>& view) {
  if (auto old = content_.lock(); old && old != view) old->removeFromSuperview();
  content_ = view;
  if (!view) return;
  view->setFrame(bounds());
  addSubview(view);
}

void GlassEffectView::draw(GraphicsContext& ctx, const Rect&) {
  bool dark = effectiveAppearance().isDark();
  Path pane = Path::roundedRect(bounds(), cornerRadius_, cornerRadius_);
  ctx.fill(pane, dark ? Rgba{0.22, 0.22, 0.24, 0.82} : Rgba{0.98, 0.98, 0.99, 0.82});
  ctx.stroke(Path::roundedRect(bounds().insetBy(0.5, 0.5), cornerRadius_, cornerRadius_),
             dark ? Rgba{1, 1, 1, 0.18} : Rgba{1, 1, 1, 0.7}, 1);
}

bool ViewClass::instancesRespondTo(std::string_view selector) const {
  return std::find(instanceSelectors.begin(), instanceSelectors.end(), selector) != instanceSelectors.end();
}

const ViewClass* classNamed(std::string_view name) {
  auto it = classes().find(name);
  return it == classes().end() ? nullptr : &it->second;
}

void registerViewClass(std::string name, ViewClass viewClass) { classes()[std::move(name)] = std::move(viewClass); }

void unregisterViewClass(std::string_view name) {
  if (auto it = classes().find(name); it != classes().end()) classes().erase(it);
}

void registerGlassEffectView() {
  ViewClass glass;
  glass.make = [](Rect frame) { return std::make_shared<GlassEffectView>(frame); };
  glass.instanceSelectors = {"setContentView:", "setCornerRadius:", "contentView", "cornerRadius"};
  glass.setValueForKey = [](View& view, std::string_view key, const KeyValue& value) {
    auto* g = dynamic_cast<GlassEffectView*>(&view);
    if (!g) return false;
    if (key == "cornerRadius" && std::holds_alternative<double>(value)) {
      g->setCornerRadius(std::get<double>(value));
      return true;
    }
    if (key == "contentView" && std::holds_alternative<std::shared_ptr<View>>(value)) {
      g->setContentView(std::get<std::shared_ptr<View>>(value));
      return true;
    }
    return false;
  };
  registerViewClass("NSGlassEffectView", std::move(glass));
}

void unregisterGlassEffectView() { unregisterViewClass("NSGlassEffectView"); }

}  // namespace ui
