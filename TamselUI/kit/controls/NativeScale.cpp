#include "TamselUI/kit/controls/NativeScale.hpp"

#include "TamselUI/kit/controls/NativeAnimating.hpp"

namespace tamsel_ui {

void NativeScale::set(ui::View& view, double scale, double duration, const ui::TimingFunction& curve) {
  const auto& layer = view.layer();
  if (!layer) return;
  static const std::string key = "nativeScale";
  auto running = layer->animation(key);
  if (!running && scale == 1) return;
  if (nativeReducesMotion()) {
    layer->removeAnimation(key);
    return;
  }
  ui::Transform3D from = running ? layer->presentation()->transform() : ui::Transform3D::identity();
  // About the centre of the bounds, wherever the anchor point is.
  ui::Rect b = layer->bounds();
  ui::Point a = layer->anchorPoint();
  double cx = b.width() * 0.5 - a.x * b.width(), cy = b.height() * 0.5 - a.y * b.height();
  ui::Transform3D to = ui::Transform3D::translation(-cx, -cy)
                           .then(ui::Transform3D::scale(scale, scale, 1))
                           .then(ui::Transform3D::translation(cx, cy));
  ui::BasicAnimation animation("transform");
  animation.fromValue = from;
  animation.toValue = to;
  animation.duration = duration;
  animation.timingFunction = curve;
  if (scale != 1) {
    animation.fillMode = ui::FillMode::forwards;
    animation.removedOnCompletion = false;
  }
  layer->addAnimation(animation, key);
}

}  // namespace tamsel_ui
