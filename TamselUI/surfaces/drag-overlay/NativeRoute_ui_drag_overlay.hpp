#pragma once
// The card of a dragged tab: its model (the host's card snapshot for one
// layer, its screenshot and favicon in an image store of its own, fetched
// again only when the pair of addresses changes) and its surface, a rounded
// card centred in the overlay that grows from the tab's size into a page
// preview as the drag goes on, fading the tab's favicon and title out, and
// that appears and disappears with a scale-and-fade about a point the host
// names. The overlay never takes a click.
//
// This file: the surface, `NativeRoute_ui_drag_overlay`, and its views; the model is `DragOverlayState`
// (DragOverlayState.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeCroppedImageView.hpp"
#include "TamselUI/kit/NativeImageStore.hpp"
#include "TamselUI/kit/NativeModelSurface.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/surfaces/drag-overlay/DragOverlayState.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class NativeRoute_ui_drag_overlay : public NativeModelSurface<NativeOverlaySurface> {
 public:
  static constexpr ui::Size kPreviewSize{216, 135};
  static constexpr double kPresenceDuration = 0.18;
  static constexpr double kHiddenScale = 0.001;

  explicit NativeRoute_ui_drag_overlay(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_drag_overlay"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

  void dismiss() override;
  NativeValue reloadState() const override { return NativeValue(); }
  void restoreReloadState(const NativeValue&) override {}

  std::shared_ptr<ui::View> hitTest(ui::Point) override { return nullptr; }
  void layout() override;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;

  DragOverlayState& state() { return *state_; }
  const std::shared_ptr<NativeCroppedImageView>& preview() const { return preview_; }
  // The card's rectangle for the current snapshot, centred in the bounds.
  ui::Rect cardRect() const;

 private:
  void modelPass() override { update(); }
  void didDisconnect() override { preview_->update(nullptr, nullptr); }
  void update();
  void presence(bool present, bool from, const std::optional<NativeDragCardPresenceOrigin>& origin);
  ui::ImagePtr image(const std::optional<std::string>& url) const;

  std::shared_ptr<DragOverlayState> state_;
  std::shared_ptr<NativeCroppedImageView> preview_ = NativeCroppedImageView::make();
  std::optional<bool> lastPresence_;
};

}  // namespace tamsel_ui
