#pragma once
// The layer-drawn on/off switch. Display only; main thread only.

#include "TamselUI/kit/NativeSurface.hpp"
#include "platform/ui/layer.hpp"

namespace tamsel_ui {

// An on/off switch of two layers, track and thumb. Display only.
class NativeSwitch : public NativeFlippedView {
 public:
  enum class Style { menu, settings };
  struct Timing {
    double duration;
    ui::TimingFunction curve;
  };
  // Size, colours and timing of each style.
  struct Metrics {
    ui::Size size, thumb;
    double travel, trackRadius;
    const ui::Color& (*trackOn)();
    const ui::Color& (*trackOff)();
    const ui::Color& (*thumbOn)();
    const ui::Color& (*thumbOff)();
    double thumbShadowOpacity;
    Timing thumbTiming, trackTiming;
  };
  static const Metrics& metrics(Style style);

  NativeSwitch();
  std::string className() const override { return "NativeSwitch"; }

  // Animates only a real change of value in the same style, in a window,
  // with motion allowed; the first value and a style change jump.
  void set(bool isOn, Style style = Style::menu);
  std::optional<bool> isOn() const { return isOn_; }
  Style style() const { return style_; }
  const std::shared_ptr<ui::Layer>& track() const { return track_; }
  const std::shared_ptr<ui::Layer>& thumb() const { return thumb_; }

  void layout() override;
  void viewDidChangeEffectiveAppearance() override { apply(false); }

 private:
  void apply(bool animated);

  Style style_ = Style::menu;
  std::shared_ptr<ui::Layer> track_ = ui::Layer::make();
  std::shared_ptr<ui::Layer> thumb_ = ui::Layer::make();
  std::optional<bool> isOn_;
};

}  // namespace tamsel_ui
