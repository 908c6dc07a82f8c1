#include "platform/ui/color.hpp"

#include <algorithm>

namespace ui {

Rgba Rgba::blended(double f, const Rgba& o) const {
  auto mix = [f](double a, double b) { return a + (b - a) * f; };
  return {mix(red, o.red), mix(green, o.green), mix(blue, o.blue), mix(alpha, o.alpha)};
}

namespace {
bool darkName(AppearanceName n) {
  return n == AppearanceName::darkAqua || n == AppearanceName::vibrantDark ||
         n == AppearanceName::accessibilityHighContrastDarkAqua;
}
thread_local std::optional<Appearance> currentAppearance;
}  // namespace

std::optional<AppearanceName> Appearance::bestMatch(const std::vector<AppearanceName>& names) const {
  if (std::find(names.begin(), names.end(), name_) != names.end()) return name_;
  for (auto n : names)
    if (darkName(n) == darkName(name_)) return n;
  return std::nullopt;
}

bool Appearance::isDark() const {
  return bestMatch({AppearanceName::aqua, AppearanceName::darkAqua}) == AppearanceName::darkAqua;
}

Appearance Appearance::current() { return currentAppearance.value_or(Appearance::aqua()); }

void Appearance::performAsCurrent(const Appearance& appearance, const std::function<void()>& body) {
  auto saved = currentAppearance;
  currentAppearance = appearance;
  struct Restore {
    std::optional<Appearance> saved;
    ~Restore() { currentAppearance = saved; }
  } restore{saved};
  body();
}

Color::Color(Rgba fixed) : fixed_(fixed) {}

Color Color::dynamic(Provider provider, std::string name) {
  Color c;
  c.provider_ = std::make_shared<const Provider>(std::move(provider));
  c.name_ = std::move(name);
  return c;
}

Rgba Color::resolved(const Appearance& appearance) const { return provider_ ? (*provider_)(appearance) : fixed_; }

Color Color::withAlpha(double alpha) const {
  if (!provider_) return Color(fixed_.withAlpha(alpha));
  auto base = provider_;
  return dynamic([base, alpha](const Appearance& a) { return (*base)(a).withAlpha(alpha); });
}

namespace {
// Bytes of the light and the dark value.
Color systemColor(const char* name, Rgba light, Rgba dark) {
  auto scale = [](Rgba c) { return Rgba{c.red / 255, c.green / 255, c.blue / 255, c.alpha}; };
  return Color::dynamic(
      [light = scale(light), dark = scale(dark)](const Appearance& a) { return a.isDark() ? dark : light; }, name);
}
}  // namespace

#define UI_SYSTEM_COLOR(function, lr, lg, lb, dr, dg, db)                                \
  const Color& Color::function() {                                                       \
    static const Color color = systemColor(#function, {lr, lg, lb, 1}, {dr, dg, db, 1}); \
    return color;                                                                        \
  }

UI_SYSTEM_COLOR(systemRed, 255, 59, 48, 255, 69, 58)
UI_SYSTEM_COLOR(systemOrange, 255, 149, 0, 255, 159, 10)
UI_SYSTEM_COLOR(systemGreen, 40, 205, 65, 50, 215, 75)
UI_SYSTEM_COLOR(systemBlue, 0, 122, 255, 10, 132, 255)
UI_SYSTEM_COLOR(controlAccentColor, 0, 122, 255, 10, 132, 255)
UI_SYSTEM_COLOR(selectedContentBackgroundColor, 0, 99, 225, 0, 89, 209)
UI_SYSTEM_COLOR(alternateSelectedControlTextColor, 255, 255, 255, 255, 255, 255)
UI_SYSTEM_COLOR(windowBackgroundColor, 236, 236, 236, 50, 50, 50)

#define UI_SYSTEM_TEXT_COLOR(function, lightAlpha, darkAlpha)                                             \
  const Color& Color::function() {                                                                        \
    static const Color color = systemColor(#function, {0, 0, 0, lightAlpha}, {255, 255, 255, darkAlpha}); \
    return color;                                                                                         \
  }

UI_SYSTEM_TEXT_COLOR(labelColor, 0.85, 0.85)
UI_SYSTEM_TEXT_COLOR(secondaryLabelColor, 0.5, 0.55)
UI_SYSTEM_TEXT_COLOR(tertiaryLabelColor, 0.26, 0.25)
UI_SYSTEM_TEXT_COLOR(separatorColor, 0.1, 0.1)

#undef UI_SYSTEM_TEXT_COLOR

#undef UI_SYSTEM_COLOR

bool Color::identical(const Color& other) const {
  if (provider_ || other.provider_) return provider_ == other.provider_;
  return fixed_ == other.fixed_;
}

}  // namespace ui
