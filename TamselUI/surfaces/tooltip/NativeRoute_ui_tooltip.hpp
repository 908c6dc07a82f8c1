#pragma once
// The tooltip: its model (the tooltip the host wants shown in one layer, and
// the report of the size the surface measured for it; a measurement for a
// tooltip the host has moved past is dropped) and its surface, a dark bubble
// with the wrapped text and the shortcut's key caps, laid out within the
// host's maximum and never taking a click.
//
// This file: the surface, `NativeRoute_ui_tooltip`, and its views; the model is `NativeTooltipState`
// (NativeTooltipState.hpp).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/surfaces/tooltip/NativeTooltipState.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/observable.hpp"
#include "platform/ui/text.hpp"

namespace tamsel_ui {

class NativeRoute_ui_tooltip : public NativeFlippedView, public NativeSurface {
 public:
  explicit NativeRoute_ui_tooltip(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_tooltip"; }

  std::shared_ptr<ui::View> view() override { return sharedView(); }
  void present() override;
  void dismiss() override;
  NativeValue reloadState() const override { return NativeValue(); }
  void restoreReloadState(const NativeValue&) override {}

  std::shared_ptr<ui::View> hitTest(ui::Point) override { return nullptr; }
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;

  NativeTooltipState& state() { return *state_; }
  const std::optional<NativeTooltipPresentation>& presentation() const { return presentation_; }
  const ui::Rect& body() const { return body_; }
  const ui::Rect& textRect() const { return textRect_; }
  const std::vector<ui::Rect>& keyRects() const { return keyRects_; }
  // Lines of the text as laid out in textRect.
  int textLineCount() const;

 private:
  void update(const std::optional<NativeTooltipPresentation>& value);
  ui::AttributedString text() const;

  std::shared_ptr<NativeTooltipState> state_;
  dispatch::Cancellable subscription_;
  std::optional<NativeTooltipPresentation> presentation_;
  ui::Rect body_;
  ui::Rect textRect_;
  std::vector<ui::Rect> keyRects_;
  ui::Font font_ = ui::Font::systemFont(12, ui::FontWeight::medium);
};

}  // namespace tamsel_ui
