#pragma once
// The "Manage profiles" row of the main menu's profiles flyout: its title
// after up to three small overlapping colour badges, one per profile, each
// with the profile glyph; every badge after the first is cut away where it
// would touch the one before, leaving a clear gap around it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TamselUI/kit/controls/NativeMenuRow.hpp"

namespace tamsel_ui {

class SettingsProfileRow : public NativeMenuRow {
 public:
  static constexpr double kBadgeSize = 15;
  static constexpr double kBadgeStep = 10;

  // The badges, one per colour in the order given, are fixed once made.
  static std::shared_ptr<SettingsProfileRow> make(std::vector<ui::Color> colors, std::function<void()> action);
  SettingsProfileRow(std::vector<ui::Color> colors, std::function<void()> action);
  std::string className() const override { return "SettingsProfileRow"; }

  const std::vector<std::shared_ptr<NativeFlippedView>>& badges() const { return badges_; }

  void layout() override;

 private:
  static std::shared_ptr<NativeFlippedView> badge(const ui::Color& color, bool cut);

  std::vector<std::shared_ptr<NativeFlippedView>> badges_;
};

}  // namespace tamsel_ui
