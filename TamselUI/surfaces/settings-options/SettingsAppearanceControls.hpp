#pragma once
// The two pickers of the main menu's appearance flyout: the theme picker, a
// three-way segmented control whose selection is a pill sliding between the
// segments, and the tab layout picker, two preview cards of the browser
// window with radio marks. They keep no bridge traffic: a choice goes to the
// owner's callback, and the owner shows the resulting value through `update`
// on every rebuild, so a picker the menu column reuses moves from the old
// selection to the new one. Made for a 40-point (theme) and an 84-point
// (layout) high frame. Main thread only.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/layer.hpp"

namespace tamsel_ui {

// One segment of the theme picker: its glyph and label centred as a group,
// drawn in the foreground colour while current or hovered, muted otherwise.
class SettingsThemeOption : public NativeMenuRow {
 public:
  static std::shared_ptr<SettingsThemeOption> make(std::string title, std::string_view icon, bool selected,
                                                   std::function<void()> action);
  SettingsThemeOption(std::string title, std::string_view icon, bool selected, std::function<void()> action);
  std::string className() const override { return "SettingsThemeOption"; }

  const std::shared_ptr<ui::ImageView>& glyph() const { return glyph_; }

  void layout() override;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;

 private:
  std::shared_ptr<ui::ImageView> glyph_ = std::make_shared<ui::ImageView>();
};

class SettingsThemePicker : public NativeFlippedView {
 public:
  struct Choice {
    const char* id;
    const char* label;
    const char* icon;
  };
  // Left to right.
  static constexpr std::array<Choice, 3> kChoices{
      {{"light", "Light", "theme-sun"}, {"dark", "Dark", "theme-moon"}, {"system", "System", "theme-device-desktop"}}};

  static std::shared_ptr<SettingsThemePicker> make(const std::string& selected,
                                                   std::function<void(const std::string&)> onSelect);
  explicit SettingsThemePicker(std::function<void(const std::string&)> onSelect);
  std::string className() const override { return "SettingsThemePicker"; }

  // Marks `selected` current and moves the pill to it: at once the first
  // time, outside a window or with reduced motion, else sliding for 0.2 s.
  // An unknown id leaves no segment current and the pill on the first.
  void update(const std::string& selected);

  const std::vector<std::string>& ids() const { return ids_; }
  const std::vector<std::shared_ptr<SettingsThemeOption>>& options() const { return options_; }
  const std::shared_ptr<ui::Layer>& pill() const { return pill_; }
  std::optional<std::size_t> pillIndex() const { return pillIndex_; }

  void layout() override;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;
  void viewDidChangeEffectiveAppearance() override;

 private:
  ui::Rect pillFrame(std::size_t index) const;
  void colorPill();

  std::vector<std::string> ids_;
  std::vector<std::shared_ptr<SettingsThemeOption>> options_;
  std::shared_ptr<ui::Layer> pill_ = ui::Layer::make();
  std::optional<std::size_t> pillIndex_;
  std::function<void(const std::string&)> onSelect_;
};

// One card of the layout picker: its label, a clipped corner of the window
// preview (the chrome mask tinted with the chrome colour under the picture of
// the current appearance) and a radio mark. Hovering lifts it slightly.
class SettingsLayoutOption : public NativeMenuRow {
 public:
  static std::shared_ptr<SettingsLayoutOption> make(std::string title, std::string asset, bool selected,
                                                    ui::Color chrome, std::function<void()> action);
  SettingsLayoutOption(std::string title, std::string asset, bool selected, ui::Color chrome,
                       std::function<void()> action);
  std::string className() const override { return "SettingsLayoutOption"; }

  const std::string& asset() const { return asset_; }
  const std::shared_ptr<NativeFlippedView>& preview() const { return preview_; }
  const std::shared_ptr<ui::ImageView>& chromeImage() const { return chromeImage_; }
  const std::shared_ptr<ui::ImageView>& detailImage() const { return detailImage_; }
  const std::shared_ptr<ui::ShapeLayer>& radio() const { return radio_; }
  const std::shared_ptr<ui::Layer>& radioDot() const { return radioDot_; }
  std::optional<bool> radioShown() const { return radioShown_; }
  bool hovering() const { return hovering_; }

  // Every change of the current mark also updates the radio and the shadow.
  void setIsCurrent(bool current) override;
  void updateChrome(const ui::Color& chrome);
  // The radio's colours cross-fade for 0.15 s when its state really changes
  // in a window with motion allowed; the dot shows or hides at once.
  void updateRadio();
  // The lift shadow (0.05 while current or hovered) fades for 0.3 s.
  void updateShadow();

  void layout() override;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;
  void viewDidChangeEffectiveAppearance() override;
  void mouseEntered(const ui::Event& event) override;
  void mouseExited(const ui::Event& event) override;

 private:
  void install();
  void updatePreviewAppearance();
  bool isDark() const;

  std::string asset_;
  std::shared_ptr<NativeFlippedView> preview_ = std::make_shared<NativeFlippedView>();
  std::shared_ptr<ui::ImageView> chromeImage_ = std::make_shared<ui::ImageView>();
  std::shared_ptr<ui::ImageView> detailImage_ = std::make_shared<ui::ImageView>();
  std::shared_ptr<ui::ShapeLayer> radio_ = ui::ShapeLayer::make();
  std::shared_ptr<ui::Layer> radioDot_ = ui::Layer::make();
  std::optional<bool> radioShown_;
  bool hovering_ = false;
};

class SettingsLayoutPicker : public NativeFlippedView {
 public:
  struct Choice {
    const char* id;
    const char* label;
    const char* asset;
  };
  // Left to right.
  static constexpr std::array<Choice, 2> kChoices{
      {{"horizontal", "Classic", "classic"}, {"activity-sidebar", "Modern", "modern"}}};

  static std::shared_ptr<SettingsLayoutPicker> make(const std::string& orientation, const ui::Color& chrome,
                                                    std::function<void(const std::string&)> onSelect);
  explicit SettingsLayoutPicker(std::function<void(const std::string&)> onSelect);
  std::string className() const override { return "SettingsLayoutPicker"; }

  // "horizontal" marks the first card, any other orientation the second;
  // both previews take the chrome colour.
  void update(const std::string& orientation, const ui::Color& chrome);

  const std::vector<std::shared_ptr<SettingsLayoutOption>>& choices() const { return choices_; }

  void layout() override;

 private:
  std::vector<std::shared_ptr<SettingsLayoutOption>> choices_;
  std::function<void(const std::string&)> onSelect_;
};

}  // namespace tamsel_ui
