#include "TamselUI/kit/NativeSurfaceController.hpp"

#include "TamselUI/kit/NativeIcons.hpp"

#include <atomic>

#include "platform/ui/animation.hpp"
#include "platform/ui/layer.hpp"

namespace tamsel_ui {

namespace {

std::atomic<std::int64_t> gLiveControllers{0};

// Whether `responder` is `target` or a view inside it.
bool liesInside(const std::shared_ptr<ui::Responder>& responder, const ui::View& target) {
  auto view = std::dynamic_pointer_cast<ui::View>(responder);
  return view && view->isDescendantOf(target);
}

}  // namespace

// ---- the keyboard keeper ------------------------------------------------------

void NativeKeyboardKeeper::viewDidMoveToWindow() {
  observation_ = dispatch::Cancellable();
  if (auto w = window()) {
    std::weak_ptr<ui::View> weak = sharedView();
    observation_ = w->observeFirstResponder([weak] {
      if (auto self = std::static_pointer_cast<NativeKeyboardKeeper>(weak.lock())) self->firstResponderChanged();
    });
  }
  restore();
}

void NativeKeyboardKeeper::viewDidUnhide() { restore(); }

void NativeKeyboardKeeper::firstResponderChanged() {
  auto surface = superview();
  auto w = window();
  if (!surface || !w) return;
  auto responder = w->firstResponder();
  if (liesInside(responder, *surface)) {
    held = true;
  } else if (responder && responder == std::static_pointer_cast<ui::Responder>(w)) {
    // The view that held the keyboard was hidden: the window took it.
  } else {
    held = false;
  }
}

void NativeKeyboardKeeper::restore() {
  auto w = window();
  if (!held || !w || isHiddenOrHasHiddenAncestor()) return;
  if (w->firstResponder() != std::static_pointer_cast<ui::Responder>(w)) return;
  auto target = focusView();
  if (target && w->makeFirstResponder(target)) restored();
}

// ---- widget transitions --------------------------------------------------------

namespace NativeWidgetTransition {

namespace {

struct Shape {
  double sx, sy, lift;
  double duration;
  ui::TimingFunction curve;
};

// The transform that shrinks the layer around the middle of its top edge
// and lifts it `lift` points towards the top of the screen.
ui::Transform3D offset(const ui::Layer& layer, double sx, double sy, double lift) {
  auto bounds = layer.bounds();
  auto anchor = layer.anchorPoint();
  auto super = layer.superlayer();
  bool flipped = super && super->contentsAreFlipped();
  double w = bounds.size.width, h = bounds.size.height;
  double px = 0.5 * w - anchor.x * w;
  double py = (flipped ? 0 : h) - anchor.y * h;
  double v = flipped ? -lift : lift;
  return ui::Transform3D::translation(-px, -py, 0)
      .then(ui::Transform3D::scale(sx, sy, 1))
      .then(ui::Transform3D::translation(px, py + v, 0));
}

void play(ui::Layer& layer, double fromOpacity, const ui::Transform3D& fromTransform, double toOpacity,
          const ui::Transform3D& toTransform, double duration, const ui::TimingFunction& curve, bool stays) {
  auto opacity = std::make_shared<ui::BasicAnimation>("opacity");
  opacity->fromValue = fromOpacity;
  opacity->toValue = toOpacity;
  auto transform = std::make_shared<ui::BasicAnimation>("transform");
  transform->fromValue = fromTransform;
  transform->toValue = toTransform;
  ui::AnimationGroup group;
  group.animations = {opacity, transform};
  group.duration = duration;
  group.timingFunction = curve;
  if (stays) {
    group.fillMode = ui::FillMode::forwards;
    group.removedOnCompletion = false;
  }
  layer.removeAnimation(kKey);
  layer.addAnimation(group, kKey);
}

bool reduceMotion() { return ui::Application::shared().accessibilityDisplayShouldReduceMotion(); }

}  // namespace

void enter(ui::View& view) {
  auto layer = view.layer();
  if (!layer) return;
  if (reduceMotion()) {
    layer->removeAnimation(kKey);
    return;
  }
  double fromOpacity = 0;
  auto fromTransform = offset(*layer, 0.985, 0.96, 3);
  if (layer->animation(kKey)) {
    if (auto shown = layer->presentation()) {
      fromOpacity = shown->opacity();
      fromTransform = shown->transform();
    }
  }
  play(*layer, fromOpacity, fromTransform, 1, ui::Transform3D::identity(), 0.14,
       ui::TimingFunction(0.25, 1.0, 0.5, 1.0), false);
}

void exit(ui::View& view) {
  auto layer = view.layer();
  if (!layer || reduceMotion()) return;
  auto shown = layer->presentation();
  const ui::Layer& from = shown ? *shown : *layer;
  play(*layer, from.opacity(), from.transform(), 0, offset(*layer, 0.995, 0.985, 2), 0.101,
       ui::TimingFunction(0.11, 0.0, 0.5, 0.0), true);
}

void rest(ui::View& view) {
  if (auto layer = view.layer()) layer->removeAnimation(kKey);
}

}  // namespace NativeWidgetTransition

// ---- the controller --------------------------------------------------------------

common::Result<std::shared_ptr<NativeSurfaceController>> NativeSurfaceController::make(std::string_view route,
                                                                                       std::string_view scopeJson,
                                                                                       Emit emit,
                                                                                       const SurfaceFactory& surfaces,
                                                                                       dispatch::MainQueue& queue) {
  auto keyboard = std::make_shared<NativeKeyboardKeeper>();
  auto scope = NativeScope::decode(scopeJson);
  if (!scope) return common::Error(scope.error().description());
  auto bridge = NativeBridge::make(std::move(*scope), std::move(emit), queue);
  auto surface = surfaces(route, bridge);
  if (!surface) {
    bridge->close();
    return common::Error(surface.error().description());
  }

  std::shared_ptr<NativeSurfaceController> controller(new NativeSurfaceController());
  controller->keyboard_ = std::move(keyboard);
  controller->bridge_ = std::move(bridge);
  controller->surface_ = std::move(*surface);
  controller->view_ = controller->surface_->view();
  controller->view_->setWantsLayer(true);
  ++gLiveControllers;

  std::weak_ptr<NativeSurfaceController> weak = controller;
  controller->bridge_->onTransition = [weak](const std::string& phase) {
    auto self = weak.lock();
    if (!self || !self->surface_->playsWidgetTransition() || !self->presented_) return;
    if (phase == "enter") NativeWidgetTransition::enter(*self->view_);
    if (phase == "exit") NativeWidgetTransition::exit(*self->view_);
  };
  controller->keyboard_->focusView = [weak]() -> std::shared_ptr<ui::View> {
    auto self = weak.lock();
    return self ? self->surface_->focusView() : nullptr;
  };
  controller->keyboard_->restored = [weak] {
    if (auto self = weak.lock()) self->bridge_->log("Gave the keyboard back to a surface whose view had been hidden");
  };
  controller->view_->addSubview(controller->keyboard_);
  return controller;
}

NativeSurfaceController::~NativeSurfaceController() = default;

std::int64_t NativeSurfaceController::liveControllers() { return gLiveControllers.load(); }

common::Status NativeSurfaceController::receive(std::string_view header, std::optional<std::string_view> body) {
  auto r = bridge_->receive(header, body);
  if (!r) return common::Error(r.error().description());
  return {};
}

void NativeSurfaceController::removeTransition() { NativeWidgetTransition::rest(*view_); }

void NativeSurfaceController::setPresented(bool presented) {
  if (presented == presented_) return;
  presented_ = presented;
  if (presented) {
    removeTransition();
    try {
      bridge_->beginPresentation();
      surface_->present();
      if (pendingReloadState_) {
        // Kept until restored: a refused presentation's retry restores it.
        surface_->restoreReloadState(*pendingReloadState_);
        pendingReloadState_.reset();
      }
      bridge_->endPresentation();
    } catch (...) {
      takeBack();
      throw;
    }
  } else {
    keyboard_->held = false;
    bridge_->cancelPresentation();
    surface_->dismiss();
    removeTransition();
  }
}

// A presentation refused midway (its text, under a per-user process limit) is
// taken back whole, as a dismissal takes one back: what the surface began
// ends (its subscriptions, observations and monitors), the bridge owes no
// "ready", and the next setPresented(true) is a first presentation again.
void NativeSurfaceController::takeBack() {
  presented_ = false;
  keyboard_->held = false;
  bridge_->cancelPresentation();
  surface_->dismiss();
  removeTransition();
}

bool NativeSurfaceController::focus() {
  if (!presented_) return false;
  auto w = view_->window();
  if (!w) return false;
  auto target = surface_->focusView();
  if (!target) return false;
  if (liesInside(w->firstResponder(), *target)) return true;
  return w->makeFirstResponder(target);
}

bool NativeSurfaceController::isFocused() const {
  auto w = view_->window();
  return w && liesInside(w->firstResponder(), *view_);
}

common::Result<std::string> NativeSurfaceController::exportReloadState() const {
  NativeValue document(NativeObject{{"bridge", bridge_->reloadState()}, {"view", surface_->reloadState()}});
  auto text = document.encoded();
  if (!text) return common::Error(text.error().message);
  return std::move(*text);
}

common::Status NativeSurfaceController::restoreReloadState(std::string_view json) {
  auto value = NativeValue::json(json);
  if (!value) return common::Error(value.error().message);
  bridge_->restoreReloadState((*value)["bridge"]);
  pendingReloadState_ = (*value)["view"];
  return {};
}

void NativeSurfaceController::close() {
  if (closed_) return;
  closed_ = true;
  setPresented(false);
  bridge_->close();
  // The icons are shared by every surface: the last one closed frees them.
  if (--gLiveControllers == 0) NativeIcons::clearCache();
}

}  // namespace tamsel_ui
