#pragma once
// Colours. `Rgba` is a resolved sRGB colour, what layers hold. `Color` is what
// views hold: either a fixed Rgba or a dynamic colour whose provider picks a
// value for the appearance it is resolved in (light or dark).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ui {

struct Rgba {
  double red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const Rgba&) const = default;
  Rgba withAlpha(double a) const { return {red, green, blue, a}; }
  // Mixes `fraction` of `other` in, alpha included.
  Rgba blended(double fraction, const Rgba& other) const;
};

enum class AppearanceName {
  aqua,
  darkAqua,
  vibrantLight,
  vibrantDark,
  accessibilityHighContrastAqua,
  accessibilityHighContrastDarkAqua,
};

class Appearance {
 public:
  explicit Appearance(AppearanceName name) : name_(name) {}
  static Appearance aqua() { return Appearance(AppearanceName::aqua); }
  static Appearance darkAqua() { return Appearance(AppearanceName::darkAqua); }

  AppearanceName name() const { return name_; }
  // The closest of the given names: the same name when listed, else the one
  // of the same lightness, else none.
  std::optional<AppearanceName> bestMatch(const std::vector<AppearanceName>& names) const;
  bool isDark() const;  // best match among aqua and darkAqua is darkAqua

  // The appearance that dynamic colours resolve in while drawing; aqua by default.
  static Appearance current();
  // Runs `body` with `appearance` as the current drawing appearance.
  static void performAsCurrent(const Appearance& appearance, const std::function<void()>& body);

  bool operator==(const Appearance&) const = default;

 private:
  AppearanceName name_;
};

class Color {
 public:
  using Provider = std::function<Rgba(const Appearance&)>;

  Color() : Color(Rgba{0, 0, 0, 0}) {}
  Color(Rgba fixed);  // NOLINT: a fixed colour is a colour
  static Color srgb(double r, double g, double b, double a = 1) { return Color(Rgba{r, g, b, a}); }
  static Color white(double w, double a = 1) { return srgb(w, w, w, a); }
  static Color dynamic(Provider provider, std::string name = {});
  static Color black() { return srgb(0, 0, 0); }
  static Color whiteColor() { return srgb(1, 1, 1); }
  static Color clear() { return srgb(0, 0, 0, 0); }
  // The system's named colours, each a fixed sRGB value per appearance (light
  // or dark by best match); the accent colour is the default blue one.
  static const Color& systemRed();
  static const Color& systemOrange();
  static const Color& systemGreen();
  static const Color& systemBlue();
  static const Color& controlAccentColor();
  static const Color& selectedContentBackgroundColor();
  static const Color& alternateSelectedControlTextColor();
  // The background of windows, opaque.
  static const Color& windowBackgroundColor();
  // Text and separators: black (light) or white (dark) at a fixed alpha.
  static const Color& labelColor();
  static const Color& secondaryLabelColor();
  static const Color& tertiaryLabelColor();
  static const Color& separatorColor();

  Rgba resolved(const Appearance& appearance) const;
  // Resolved in the current drawing appearance (the value a layer receives).
  Rgba cgColor() const { return resolved(Appearance::current()); }
  bool isDynamic() const { return static_cast<bool>(provider_); }
  // This colour with its alpha replaced, still following the appearance.
  Color withAlpha(double alpha) const;
  const std::string& name() const { return name_; }

  // Same object: the same fixed value, or the same provider instance.
  bool identical(const Color& other) const;

 private:
  Rgba fixed_;
  std::shared_ptr<const Provider> provider_;
  std::string name_;
};

}  // namespace ui
