#include "TamselUI/kit/controls/NativeSwitch.hpp"

#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeAnimating.hpp"
#include "TamselUI/kit/controls/NativeScale.hpp"

namespace tamsel_ui {

const NativeSwitch::Metrics& NativeSwitch::metrics(Style style) {
  static const ui::Color green = ui::Color::srgb(0, 201 / 255.0, 80 / 255.0);
  static const ui::Color white = ui::Color::whiteColor();
  static const Metrics menu{{22, 14},
                            {10, 10},
                            8,
                            7,
                            tamselForeground,
                            tamselInput,
                            tamselPrimaryBackground,
                            tamselMuted,
                            0,
                            {0.3, nativeStandardCurve()},
                            {0.2, ui::TimingFunction::standard()}};
  static const Metrics settings{{40, 20},
                                {24, 16},
                                12,
                                10,
                                []() -> const ui::Color& { return green; },
                                tamselHover,
                                []() -> const ui::Color& { return white; },
                                []() -> const ui::Color& { return white; },
                                0.12,
                                {0.2, nativeStandardCurve()},
                                {0.2, nativeStandardCurve()}};
  return style == Style::menu ? menu : settings;
}

NativeSwitch::NativeSwitch() : NativeFlippedView({0, 0, 22, 14}) {
  setWantsLayer(true);
  layer()->addSublayer(track_);
  track_->addSublayer(thumb_);
  setAccessibilityElement(false);
}

void NativeSwitch::set(bool isOn, Style style) {
  bool animated = false;
  if (isOn_) {
    if (*isOn_ == isOn && style_ == style) return;
    animated = style_ == style && window() && !nativeReducesMotion();
  }
  isOn_ = isOn;
  style_ = style;
  apply(animated);
}

void NativeSwitch::apply(bool animated) {
  if (!isOn_) return;
  const Metrics& m = metrics(style_);
  bool on = *isOn_;
  NativeAnimating transaction(animated, m.thumbTiming.duration, m.thumbTiming.curve);
  track_->setCornerRadius(m.trackRadius);
  thumb_->setBounds({0, 0, m.thumb.width, m.thumb.height});
  thumb_->setCornerRadius(m.thumb.height / 2);
  thumb_->setPosition({m.thumb.width / 2 + 2 + (on ? m.travel : 0), m.size.height / 2});
  thumb_->setShadowOpacity(m.thumbShadowOpacity);
  thumb_->setShadowRadius(1);
  thumb_->setShadowOffset({0, 1});
  performWithEffectiveAppearance([&] {
    thumb_->setBackgroundColor((on ? m.thumbOn : m.thumbOff)().cgColor());
    ui::TransactionScope trackTiming(m.trackTiming.duration, m.trackTiming.curve);
    track_->setBackgroundColor((on ? m.trackOn : m.trackOff)().cgColor());
  });
}

void NativeSwitch::layout() {
  ui::TransactionScope quiet(true);
  track_->setFrame(bounds());
}

}  // namespace tamsel_ui
