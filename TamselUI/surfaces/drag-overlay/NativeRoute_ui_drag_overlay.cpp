#include "TamselUI/surfaces/drag-overlay/NativeRoute_ui_drag_overlay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

// ---- the surface ---------------------------------------------------------------

NativeRoute_ui_drag_overlay::NativeRoute_ui_drag_overlay(std::shared_ptr<NativeBridge> bridge)
    : NativeModelSurface(ui::Rect{}), state_(DragOverlayState::make(std::move(bridge))) {
  drawFrom(state_);
  setWantsLayer(true);
  preview_->setWantsLayer(true);
  preview_->layer()->setCornerRadius(8);
  preview_->layer()->setMasksToBounds(true);
  setAccessibilityLabel("Dragged tab");
}

void NativeRoute_ui_drag_overlay::loadView() { addSubview(preview_); }

void NativeRoute_ui_drag_overlay::dismiss() {
  lastPresence_.reset();
  layer()->removeAnimation("presence");
  NativeModelSurface::dismiss();
}

ui::ImagePtr NativeRoute_ui_drag_overlay::image(const std::optional<std::string>& url) const {
  if (!url) return nullptr;
  const auto& images = state_->images().images.get();
  auto found = images.find(*url);
  return found == images.end() ? nullptr : found->second;
}

void NativeRoute_ui_drag_overlay::update() {
  const auto& card = state_->card.get();
  if (!card) return;
  setAppearance(card->theme == "dark" ? ui::Appearance::darkAqua() : ui::Appearance::aqua());
  if (!lastPresence_) {
    presence(card->present, false, card->presenceOrigin);
    lastPresence_ = card->present;
  } else if (card->present != *lastPresence_) {
    presence(card->present, *lastPresence_, card->presenceOrigin);
    lastPresence_ = card->present;
  }
  preview_->update(image(card->screenshotUrl), image(card->faviconUrl));
  preview_->setAlphaValue(card->progress);
  setNeedsLayout(true);
  setNeedsDisplay(true);
}

void NativeRoute_ui_drag_overlay::presence(bool present, bool from,
                                           const std::optional<NativeDragCardPresenceOrigin>& origin) {
  const auto& l = layer();
  if (!l) return;
  setAlphaValue(1);
  std::shared_ptr<ui::Layer> onScreen;
  if (l->animation("presence")) onScreen = l->presentation();
  l->removeAnimation("presence");
  bool reduceMotion = ui::Application::shared().accessibilityDisplayShouldReduceMotion();
  if (present && reduceMotion) return;

  ui::Size size = l->bounds().size;
  ui::Point pivot{size.width / 2, size.height / 2};
  // The host counts from the top left; a backing layer's contents run the
  // way its view does.
  if (origin) pivot = {origin->x, l->contentsAreFlipped() ? origin->y : size.height - origin->y};
  ui::Point d{pivot.x - size.width * l->anchorPoint().x, pivot.y - size.height * l->anchorPoint().y};
  auto scaled = [&](double s) {
    return ui::Transform3D::translation(-d.x, -d.y)
        .then(ui::Transform3D::scale(s, s))
        .then(ui::Transform3D::translation(d.x, d.y));
  };

  auto opacity = std::make_shared<ui::BasicAnimation>("opacity");
  opacity->fromValue = onScreen ? onScreen->opacity() : (from ? 1.0 : 0.0);
  opacity->toValue = present ? 1.0 : 0.0;
  auto transform = std::make_shared<ui::BasicAnimation>("transform");
  transform->fromValue = onScreen ? onScreen->transform() : scaled(from ? 1 : kHiddenScale);
  transform->toValue = present ? ui::Transform3D::identity() : scaled(kHiddenScale);

  ui::AnimationGroup group;
  group.animations = {opacity, transform};
  // The platform reads a zero duration as its default one; a disappearance
  // under reduced motion ends at once instead.
  group.duration = reduceMotion ? 1e-6 : kPresenceDuration;
  group.timingFunction = ui::TimingFunction{0, 0, 0.58, 1};
  if (!present) {
    group.fillMode = ui::FillMode::forwards;
    group.removedOnCompletion = false;
  }
  l->addAnimation(group, "presence");
}

void NativeRoute_ui_drag_overlay::layout() {
  NativeFlippedView::layout();
  ui::Rect b = bounds();
  preview_->setFrame(
      {b.midX() - kPreviewSize.width / 2, b.midY() - kPreviewSize.height / 2, kPreviewSize.width, kPreviewSize.height});
}

ui::Rect NativeRoute_ui_drag_overlay::cardRect() const {
  const auto& card = state_->card.get();
  if (!card) return {};
  double p = std::clamp(card->progress, 0.0, 1.0);
  ui::Size size{p * kPreviewSize.width + (1 - p) * card->tabWidth, p * kPreviewSize.height + (1 - p) * card->tabHeight};
  ui::Rect b = bounds();
  return {b.midX() - size.width / 2, b.midY() - size.height / 2, size.width, size.height};
}

void NativeRoute_ui_drag_overlay::draw(ui::GraphicsContext& context, const ui::Rect&) {
  const auto& card = state_->card.get();
  if (!card) return;
  double p = std::clamp(card->progress, 0.0, 1.0);
  ui::Rect rect = cardRect();
  ui::Path shape = ui::Path::roundedRect(rect, 8, 8);
  // A blur radius of 10 is a standard deviation of 5; the offset is downward
  // on the screen whichever way the view runs.
  ui::drawShadow(context, shape, {0, context.isFlipped() ? 4.0 : -4.0}, 5, ui::Rgba{0, 0, 0, 0.25});
  context.fill(shape, tamselChrome().cgColor());
  context.stroke(ui::Path::roundedRect(rect.insetBy(0.5, 0.5), 8, 8), tamselBorder().cgColor(), 1);
  if (p >= 1) return;
  if (auto favicon = image(card->faviconUrl))
    context.drawImage(*favicon, {rect.minX() + 10, rect.midY() - 8, 16, 16}, std::nullopt, 1 - p);
  drawNativeText(dragCardLabel(*card), {rect.minX() + 34, rect.midY() - 10, std::max(rect.width() - 44, 0.0), 20},
                 ui::Font::systemFont(13, ui::FontWeight::medium), tamselForeground().withAlpha(1 - p));
}

}  // namespace tamsel_ui
