#pragma once
// The account row at the top of the main menu: the account's picture (or the
// first letter of its name on a dark disc) and its name on the first line;
// on the second, the usage credits left as a ring, an amount and whether the
// figure is current, placeholders while they load, or a notice when there is
// no figure. It keeps the kit row's highlight, accessory and activation and
// draws its own content.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "platform/ui/image.hpp"

namespace tamsel_ui {

class SettingsAccountRow : public NativeMenuRow {
 public:
  // One element of what the row draws, in drawing order, with its colour
  // resolved for the row's appearance. drawContent paints exactly these, so
  // a test reads the row's picture from them.
  struct Piece {
    enum class Kind {
      avatar,       // the picture, clipped to the circle in `rect`
      disc,         // a filled circle: the initial's disc or a placeholder
      initial,      // the letter, centred in `rect`
      bar,          // a rounded placeholder bar
      name,         // the label, one line
      track,        // the ring's full circle
      arc,          // the share left, clockwise from the top to `endAngle`
      amount,       // "<remaining> left", right-aligned
      status,       // "Available now" or "Last known available"
      unavailable,  // "Credits unavailable"
    };
    Kind kind;
    ui::Rect rect{};
    ui::Rgba color{};
    std::string text{};
    double endAngle = 0;  // degrees, −90 being the top
    bool operator==(const Piece&) const = default;
  };

  static std::shared_ptr<SettingsAccountRow> make();
  SettingsAccountRow();
  std::string className() const override { return "SettingsAccountRow"; }

  void show(std::string name, std::string initial, ui::ImagePtr avatar, ui::Color profileColor,
            std::optional<NativeCreditOverview> credits, bool loadingCredits, std::function<void()> action);
  // The account itself is still being fetched: placeholders, disabled but
  // not dimmed.
  void showLoading(bool credits);

  const ui::ImagePtr& avatar() const { return avatar_; }
  const std::string& initial() const { return initial_; }
  const ui::Color& profileColor() const { return profileColor_; }
  const std::optional<NativeCreditOverview>& credits() const { return credits_; }
  bool loadingCredits() const { return loadingCredits_; }
  bool loadingAccount() const { return loadingAccount_; }

  std::vector<Piece> picture() const;

  // The indicators sit on the name line, not the middle of the tall row.
  double contentCenterY() const override { return 16; }
  void drawContent(ui::GraphicsContext& context) override;

 private:
  ui::ImagePtr avatar_;
  std::string initial_;
  ui::Color profileColor_;
  std::optional<NativeCreditOverview> credits_;
  bool loadingCredits_ = false;
  bool loadingAccount_ = false;
};

}  // namespace tamsel_ui
