#pragma once
// The split drop zones shown while a tab is dragged: its model (the host's
// targets for one layer) and its surface, one layer card per side the host
// lists, with a dashed inner outline, a sidebar icon and "Split to left" or
// "Split to right". The highlighted zone grows by 5 % with a stronger shadow
// and accent colours; cards move and scale along a springy overshoot,
// colours cross-fade, and the icon and label carry a sweeping shimmer.
//
// This file: the surface, `NativeRoute_ui_tab_detach_overlay`, and its views; the model is `TabDetachOverlayState`
// (TabDetachOverlayState.hpp).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/surfaces/tab-detach-overlay/TabDetachOverlayState.hpp"
#include "platform/ui/content_layers.hpp"
#include "platform/ui/layer.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

// The spring every card move and scale follows: the timing curve with
// control points (0.34, 1.56) and (0.64, 1) at 19 evenly spaced times.
struct Overshoot {
  static const std::vector<double>& samples();
};

class NativeRoute_ui_tab_detach_overlay : public NativeMenuSurface {
 public:
  // The layers of one side's card.
  struct SplitZone {
    std::shared_ptr<ui::Layer> card = ui::Layer::make();
    std::shared_ptr<ui::ShapeLayer> dash = ui::ShapeLayer::make();
    std::shared_ptr<ui::Layer> column = ui::Layer::make();
    std::shared_ptr<ui::Layer> icon = ui::Layer::make();
    std::shared_ptr<ui::Layer> iconShape = ui::Layer::make();
    std::shared_ptr<ui::TextLayer> label = ui::TextLayer::make();
    std::shared_ptr<ui::GradientLayer> shimmer = ui::GradientLayer::make();
    bool placed = false;
  };

  explicit NativeRoute_ui_tab_detach_overlay(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_tab_detach_overlay"; }

  void present() override;
  void dismiss() override;
  std::shared_ptr<ui::View> hitTest(ui::Point point) override;
  void viewDidChangeEffectiveAppearance() override;
  void viewDidChangeBackingProperties() override;

  TabDetachOverlayState& state() { return *state_; }
  const std::map<std::string, SplitZone>& zones() const { return zones_; }

 private:
  void update(bool animated);
  void place(SplitZone& zone, const NativeTabDragTargetsZonesItem& item, bool animated, const ui::Rgba& accent,
             double scale, bool dark);

  std::shared_ptr<TabDetachOverlayState> state_;
  dispatch::Cancellable subscription_;
  std::optional<NativeTabDragTargets> targets_;
  std::map<std::string, SplitZone> zones_;
};

}  // namespace tamsel_ui
