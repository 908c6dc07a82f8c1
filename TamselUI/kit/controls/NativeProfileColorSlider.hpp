#pragma once
// The slider over the profile colours. Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "platform/ui/controls/slider.hpp"

namespace tamsel_ui {

// A slider over the profile colours: its track is a gradient through them,
// one stop per colour; picking one hands its id to `onSelect`.
class NativeProfileColorSlider : public ui::Slider {
 public:
  using Colors = std::vector<NativeAppearanceSnapshotColorsItem>;

  NativeProfileColorSlider(Colors colors, const std::optional<std::string>& selected,
                           std::function<void(const std::string&)> onSelect);
  std::string className() const override { return "NativeProfileColorSlider"; }

  const Colors& colors() const { return colors_; }
  // New colours and selection; the range and ticks reset only when the ids change.
  void update(Colors colors, const std::optional<std::string>& selected);
  // The slider's action: reports the colour under the knob.
  void changed();

  // What draw paints, for the current bounds, value and appearance.
  std::vector<ui::Rgba> trackColors() const;
  std::vector<ui::Point> dotCenters() const;
  ui::Point knobCenter() const;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;

 private:
  Colors colors_;
  std::function<void(const std::string&)> onSelect_;
};

}  // namespace tamsel_ui
