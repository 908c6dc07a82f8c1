#include "TamselUI/surfaces/settings-options/SettingsAccountRow.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/text_layout.hpp"

namespace tamsel_ui {

namespace {

const ui::Rect kAvatar{8, 6, 20, 20};
constexpr ui::Point kRingCenter{18, 46};
constexpr double kRingRadius = 8.5;
constexpr double kRingWidth = 3;

double radians(double degrees) { return degrees * std::numbers::pi / 180; }

ui::Font amountFont() { return ui::Font::monospacedDigitSystemFont(12, ui::FontWeight::semibold); }

// The ring's arc as a filled outline: the stroke of the arc with round caps,
// which the graphics context's strokes (butt caps only) cannot draw.
ui::Path arcOutline(double endAngle) {
  const double start = radians(-90), end = radians(endAngle);
  const double outer = kRingRadius + kRingWidth / 2, inner = kRingRadius - kRingWidth / 2, cap = kRingWidth / 2;
  auto at = [](double angle) {
    return ui::Point{kRingCenter.x + kRingRadius * std::cos(angle), kRingCenter.y + kRingRadius * std::sin(angle)};
  };
  ui::Path path;
  path.addArc(kRingCenter, outer, start, end, false);
  path.addArc(at(end), cap, end, end + std::numbers::pi, false);
  path.addArc(kRingCenter, inner, end, start, true);
  path.addArc(at(start), cap, start + std::numbers::pi, start + 2 * std::numbers::pi, false);
  path.close();
  return path;
}

}  // namespace

std::shared_ptr<SettingsAccountRow> SettingsAccountRow::make() { return NativeMenuRow::make<SettingsAccountRow>(); }

SettingsAccountRow::SettingsAccountRow()
    : NativeMenuRow("", std::nullopt, nullptr, [] {}), profileColor_(tamselForeground()) {}

void SettingsAccountRow::show(std::string name, std::string initial, ui::ImagePtr avatar, ui::Color profileColor,
                              std::optional<NativeCreditOverview> credits, bool loadingCredits,
                              std::function<void()> action) {
  reuse(std::move(name), std::nullopt, nullptr, std::move(action));
  loadingAccount_ = false;
  avatar_ = std::move(avatar);
  initial_ = std::move(initial);
  profileColor_ = std::move(profileColor);
  credits_ = std::move(credits);
  loadingCredits_ = loadingCredits;
  setAccessory(Accessory::submenu());
  if (credits_ && credits_->balance) {
    const auto& balance = *credits_->balance;
    setAccessibilityHelp(std::string(credits_->status == "current" ? "Available now" : "Last known available") + ": " +
                         balance.remaining + " left out of " + balance.total);
  }
}

void SettingsAccountRow::showLoading(bool credits) {
  reuse("Loading account", std::nullopt, nullptr, [] {});
  loadingAccount_ = true;
  loadingCredits_ = credits;
  avatar_ = nullptr;
  initial_.clear();
  credits_ = std::nullopt;
  setEnabled(false);
  setDimsWhenDisabled(false);
}

std::vector<SettingsAccountRow::Piece> SettingsAccountRow::picture() const {
  using Kind = Piece::Kind;
  std::vector<Piece> out;
  performWithEffectiveAppearance([&] {
    const double w = bounds().width();
    const ui::Rgba hover = tamselHover().cgColor(), foreground = tamselForeground().cgColor();
    const ui::Rgba muted = tamselMuted().cgColor(), white{1, 1, 1, 1};

    if (loadingAccount_) {
      out.push_back({Kind::disc, kAvatar, hover});
      out.push_back({Kind::bar, {38, 10, 120, 12}, hover});
    } else {
      if (avatar_) {
        out.push_back({Kind::avatar, kAvatar, white});
      } else {
        bool dark = effectiveAppearance().isDark();
        out.push_back({Kind::disc, kAvatar, dark ? ui::Rgba{0, 0, 0, 1} : foreground.withAlpha(0.8)});
        out.push_back({Kind::initial, kAvatar, white, initial_});
      }
      out.push_back({Kind::name, {38, 7, w - 69, 18}, foreground, label()});
    }

    if (credits_ && credits_->balance) {
      const auto& balance = *credits_->balance;
      const ui::Rgba ring = profileColor_.cgColor();
      out.push_back({Kind::track, {9.5, 37.5, 17, 17}, ring.withAlpha(ring.alpha * 0.35)});
      double p = balance.percentage;
      // Negative or not a number: no share to show.
      if (p >= 0) {
        p = std::min(p, 100.0);
        if (p > 0) out.push_back({Kind::arc, {9.5, 37.5, 17, 17}, ring, {}, p * 3.6 - 90});
      }
      std::string amount = balance.remaining + " left";
      double t = std::ceil(ui::measureText(amount, amountFont()).width);
      out.push_back({Kind::amount, {w - 8 - t, 38, t, 16}, foreground, amount});
      out.push_back({Kind::status,
                     {38, 38, std::max(0.0, w - 58 - t), 16},
                     muted,
                     credits_->status == "current" ? "Available now" : "Last known available"});
    } else if (loadingCredits_) {
      out.push_back({Kind::disc, {8, 36, 20, 20}, hover});
      out.push_back({Kind::bar, {38, 40, 80, 12}, hover});
      out.push_back({Kind::bar, {w - 56, 40, 48, 12}, hover});
    } else {
      out.push_back({Kind::unavailable, {8, 36, w - 16, 16}, muted, "Credits unavailable"});
    }
  });
  return out;
}

void SettingsAccountRow::drawContent(ui::GraphicsContext& context) {
  using Kind = Piece::Kind;
  for (const Piece& piece : picture()) {
    switch (piece.kind) {
      case Kind::avatar: {
        context.saveGState();
        context.clip(ui::Path::ellipse(piece.rect));
        ui::Size size = avatar_->size();
        double s = std::min(size.width, size.height);
        context.drawImage(*avatar_, piece.rect, ui::Rect{(size.width - s) / 2, (size.height - s) / 2, s, s});
        context.restoreGState();
        break;
      }
      case Kind::disc: context.fill(ui::Path::ellipse(piece.rect), piece.color); break;
      case Kind::initial:
        drawNativeText(piece.text, piece.rect, ui::Font::systemFont(11, ui::FontWeight::medium), ui::Color(piece.color),
                       ui::TextAlignment::center);
        break;
      case Kind::bar: context.fill(ui::Path::roundedRect(piece.rect, 4, 4), piece.color); break;
      case Kind::name: drawNativeText(piece.text, piece.rect, ui::Font::systemFont(13), tamselForeground()); break;
      case Kind::track: context.stroke(ui::Path::ellipse(piece.rect), piece.color, kRingWidth); break;
      case Kind::arc: context.fill(arcOutline(piece.endAngle), piece.color); break;
      case Kind::amount: drawNativeText(piece.text, piece.rect, amountFont(), tamselForeground()); break;
      case Kind::status:
        drawNativeText(piece.text, piece.rect, ui::Font::systemFont(12, ui::FontWeight::medium), tamselMuted());
        break;
      case Kind::unavailable: drawNativeText(piece.text, piece.rect, ui::Font::systemFont(12), tamselMuted()); break;
    }
  }
}

}  // namespace tamsel_ui
