#include "TamselUI/kit/controls/NativeProfileColorSlider.hpp"

#include <algorithm>
#include <cmath>

#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeHexColor.hpp"
#include "platform/ui/graphics_context.hpp"

namespace tamsel_ui {

NativeProfileColorSlider::NativeProfileColorSlider(Colors colors, const std::optional<std::string>& selected,
                                                   std::function<void(const std::string&)> onSelect)
    : onSelect_(std::move(onSelect)) {
  // The platform slider starts at 0…1; an empty list keeps 0…0.
  setMaxValue(0);
  update(std::move(colors), selected);
  setAction([this] { changed(); });
  setContinuous(true);
  setAccessibilityLabel("Profile color");
}

void NativeProfileColorSlider::update(Colors colors, const std::optional<std::string>& selected) {
  bool sameIds =
      colors.size() == colors_.size() && std::equal(colors.begin(), colors.end(), colors_.begin(),
                                                    [](const auto& a, const auto& b) { return a.id == b.id; });
  colors_ = std::move(colors);
  int count = static_cast<int>(colors_.size());
  if (!sameIds || count != numberOfTickMarks()) {
    setMinValue(0);
    setMaxValue(count >= 2 ? count - 1 : 0);
    setNumberOfTickMarks(count);
    setAllowsTickMarkValuesOnly(true);
  }
  long index = 0;
  if (selected)
    if (auto it = std::find_if(colors_.begin(), colors_.end(), [&](const auto& c) { return c.id == *selected; });
        it != colors_.end())
      index = it - colors_.begin();
  if (index != integerValue()) setIntegerValue(index);
  // Always: the same ids may come with new colour values.
  setNeedsDisplay(true);
}

void NativeProfileColorSlider::changed() {
  long i = integerValue();
  if (i < 0 || i >= static_cast<long>(colors_.size())) return;
  const auto& color = colors_[static_cast<size_t>(i)];
  setAccessibilityValueDescription(color.label);
  if (onSelect_) onSelect_(color.id);
}

std::vector<ui::Rgba> NativeProfileColorSlider::trackColors() const {
  bool dark = effectiveAppearance().isDark();
  std::vector<ui::Rgba> out;
  for (const auto& c : colors_)
    if (auto converted = colorWithHex(dark ? c.dark : c.light)) out.push_back(converted->cgColor());
  return out;
}

std::vector<ui::Point> NativeProfileColorSlider::dotCenters() const {
  ui::Rect b = bounds();
  size_t n = trackColors().size();
  double step = (b.width() - 22) / std::max<double>(static_cast<double>(n) - 1, 1);
  std::vector<ui::Point> out;
  for (size_t i = 0; i < n; ++i) out.push_back({11 + static_cast<double>(i) * step, b.midY()});
  return out;
}

ui::Point NativeProfileColorSlider::knobCenter() const {
  ui::Rect b = bounds();
  return {13 + doubleValue() / std::max(maxValue(), 1.0) * (b.width() - 26), b.midY()};
}

void NativeProfileColorSlider::draw(ui::GraphicsContext& context, const ui::Rect&) {
  ui::Rect b = bounds();
  ui::Rect track = b.insetBy(0, (b.height() - 18) / 2);
  ui::Path trackPath = ui::Path::roundedRect(track, 9, 9);
  std::vector<ui::Rgba> stops = trackColors();
  if (stops.size() >= 2) {
    std::vector<ui::GradientStop> gradient;
    for (size_t i = 0; i < stops.size(); ++i)
      gradient.push_back({static_cast<double>(i) / static_cast<double>(stops.size() - 1), stops[i]});
    context.saveGState();
    context.clip(trackPath);
    context.drawLinearGradient(gradient, {track.minX(), track.midY()}, {track.maxX(), track.midY()});
    context.restoreGState();
  } else {
    // One colour fills the track alone; none leaves the neutral input grey.
    context.fill(trackPath, stops.empty() ? tamselInput().cgColor() : stops.front());
  }
  for (ui::Point p : dotCenters()) context.fill(ui::Path::ellipse({p.x - 2.5, p.y - 2.5, 5, 5}), ui::Rgba{1, 1, 1, 1});
  ui::Point k = knobCenter();
  ui::Path knob = ui::Path::ellipse({k.x - 13, k.y - 13, 26, 26});
  context.fill(knob, ui::Rgba{1, 1, 1, 1});
  context.stroke(knob, ui::Rgba{0, 0, 0, 0.15}, 1);
}

}  // namespace tamsel_ui
