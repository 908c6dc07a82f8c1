#include "TamselUI/surfaces/settings-options/SettingsAccountRow.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TamselUI/kit/NativeControls_test_support.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/surfaces/settings-options/SettingsProfileRow.hpp"

namespace tamsel_ui {
namespace {

using Kind = SettingsAccountRow::Piece::Kind;
using testing::KitTest;

NativeCreditOverview credits(std::string status, double percentage, std::string remaining = "40",
                             std::string total = "100") {
  return {std::move(status), NativeCreditOverviewBalance{std::move(remaining), std::move(total), percentage}};
}

struct AccountRowTest : KitTest {
  int activations = 0;

  std::shared_ptr<SettingsAccountRow> place() {
    openWindow({240, 80});
    auto row = SettingsAccountRow::make();
    row->setFrame({0, 0, 222, 62});
    root->addSubview(row);
    return row;
  }

  void show(SettingsAccountRow& row, std::optional<NativeCreditOverview> overview, bool loading = false) {
    row.show("Ada Lovelace", "A", nullptr, ui::Color(ui::Rgba{0.9, 0.4, 0.1, 1}), std::move(overview), loading,
             [this] { ++activations; });
  }

  static std::vector<Kind> kinds(const std::vector<SettingsAccountRow::Piece>& pieces) {
    std::vector<Kind> out;
    for (const auto& p : pieces) out.push_back(p.kind);
    return out;
  }
  static std::optional<SettingsAccountRow::Piece> find(const std::vector<SettingsAccountRow::Piece>& pieces, Kind k) {
    for (const auto& p : pieces)
      if (p.kind == k) return p;
    return std::nullopt;
  }
};

TEST_F(AccountRowTest, TheRingShowsTheShareLeftClockwiseFromTheTop) {
  auto row = place();
  struct Case {
    double percentage;
    std::optional<double> endAngle;  // none: track only
  } cases[] = {
      {0, std::nullopt},  {50, 90},    // half: from the top round to the bottom
      {100, 270},         {150, 270},  // full
      {-5, std::nullopt}, {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percentage);
    show(*row, credits("current", c.percentage));
    auto pieces = row->picture();
    auto track = find(pieces, Kind::track);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->rect, (ui::Rect{9.5, 37.5, 17, 17}));
    EXPECT_NEAR(track->color.alpha, 0.35, 1e-9);
    auto arc = find(pieces, Kind::arc);
    EXPECT_EQ(arc.has_value(), c.endAngle.has_value());
    if (arc && c.endAngle) {
      EXPECT_DOUBLE_EQ(arc->endAngle, *c.endAngle);
      EXPECT_EQ(arc->color, (ui::Rgba{0.9, 0.4, 0.1, 1}));
    }
  }
  // The half ring really is the right half: full colour on the right of the
  // ring, the faint track on the left.
  show(*row, credits("current", 50));
  auto bitmap = render();
  EXPECT_LT(channel(bitmap->pixel(26, 46), 0), 0.3);
  EXPECT_GT(channel(bitmap->pixel(9, 46), 0), 0.5);
}

TEST_F(AccountRowTest, TheCreditLineNamesItsStatusAndEndsTheAmountEightPointsFromTheEdge) {
  auto row = place();
  show(*row, credits("current", 40, "1,234", "2,000"));
  auto pieces = row->picture();
  EXPECT_EQ(kinds(pieces), (std::vector<Kind>{Kind::disc, Kind::initial, Kind::name, Kind::track, Kind::arc,
                                              Kind::amount, Kind::status}));
  auto amount = *find(pieces, Kind::amount);
  EXPECT_EQ(amount.text, "1,234 left");
  EXPECT_EQ(amount.rect.maxX(), 222 - 8);
  EXPECT_EQ(amount.rect.width(), std::ceil(amount.rect.width()));
  auto status = *find(pieces, Kind::status);
  EXPECT_EQ(status.text, "Available now");
  EXPECT_EQ(status.rect, (ui::Rect{38, 38, 222 - 58 - amount.rect.width(), 16}));
  EXPECT_EQ(row->accessibilityHelp(), "Available now: 1,234 left out of 2,000");
  EXPECT_EQ(find(pieces, Kind::name)->rect, (ui::Rect{38, 7, 222 - 69, 18}));
  EXPECT_EQ(row->accessory(), NativeMenuRow::Accessory::submenu());
  window->layoutIfNeeded();
  EXPECT_EQ(row->indicatorView()->frame().midY(), 16);  // on the name line

  show(*row, credits("stale", 40));
  EXPECT_EQ(find(row->picture(), Kind::status)->text, "Last known available");
  EXPECT_EQ(row->accessibilityHelp(), "Last known available: 40 left out of 100");

  // No balance: the notice, and no help.
  show(*row, NativeCreditOverview{"current", std::nullopt});
  EXPECT_EQ(kinds(row->picture()), (std::vector<Kind>{Kind::disc, Kind::initial, Kind::name, Kind::unavailable}));
  EXPECT_EQ(find(row->picture(), Kind::unavailable)->text, "Credits unavailable");
  EXPECT_EQ(row->accessibilityHelp(), "");
  show(*row, std::nullopt, true);
  EXPECT_EQ(kinds(row->picture()),
            (std::vector<Kind>{Kind::disc, Kind::initial, Kind::name, Kind::disc, Kind::bar, Kind::bar}));
  row->performClick();
  EXPECT_EQ(activations, 1);
}

TEST_F(AccountRowTest, LoadingShowsPlaceholdersOnADisabledRowThatDoesNotDim) {
  auto row = place();
  show(*row, credits("current", 40));
  for (bool loadingCredits : {true, false}) {
    SCOPED_TRACE(loadingCredits);
    row->showLoading(loadingCredits);
    EXPECT_EQ(row->label(), "Loading account");
    EXPECT_FALSE(row->isEnabled());
    EXPECT_EQ(row->foregroundAlpha(), 1);
    EXPECT_EQ(row->accessory(), NativeMenuRow::Accessory::none());
    EXPECT_FALSE(row->credits());
    auto pieces = row->picture();
    ui::Rgba hover = tamselHover().resolved(ui::Appearance::aqua());
    EXPECT_EQ(pieces[0], (SettingsAccountRow::Piece{Kind::disc, {8, 6, 20, 20}, hover, {}}));
    EXPECT_EQ(pieces[1], (SettingsAccountRow::Piece{Kind::bar, {38, 10, 120, 12}, hover, {}}));
    if (loadingCredits) {
      ASSERT_EQ(pieces.size(), 5u);
      EXPECT_EQ(pieces[2].rect, (ui::Rect{8, 36, 20, 20}));
      EXPECT_EQ(pieces[3].rect, (ui::Rect{38, 40, 80, 12}));
      EXPECT_EQ(pieces[4].rect, (ui::Rect{222 - 56, 40, 48, 12}));
    } else {
      EXPECT_EQ(kinds(pieces), (std::vector<Kind>{Kind::disc, Kind::bar, Kind::unavailable}));
    }
    row->performClick();
    EXPECT_EQ(activations, 0);
  }
}

TEST_F(AccountRowTest, WithoutAPictureTheInitialSitsOnABlackDiscInDarkAndAGreyOneInLight) {
  auto row = place();
  show(*row, std::nullopt);
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    row->setAppearance(dark ? ui::Appearance::darkAqua() : ui::Appearance::aqua());
    auto pieces = row->picture();
    ui::Rgba disc = dark ? ui::Rgba{0, 0, 0, 1} : tamselForeground().resolved(ui::Appearance::aqua()).withAlpha(0.8);
    EXPECT_EQ(pieces[0], (SettingsAccountRow::Piece{Kind::disc, {8, 6, 20, 20}, disc, {}}));
    EXPECT_EQ(pieces[1], (SettingsAccountRow::Piece{Kind::initial, {8, 6, 20, 20}, {1, 1, 1, 1}, "A"}));
  }
  // A picture replaces both, drawn from its centred square.
  // 40 × 20: red, with a blue square in the middle.
  auto bitmap40 = std::make_shared<ui::Bitmap>(40, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) bitmap40->setPixel(x, y, x >= 10 && x < 30 ? 0xFF0000FFu : 0xFFFF0000u);
  auto picture = ui::Image::fromBitmap(bitmap40, {40, 20});
  row->show("Ada", "A", picture, tamselForeground(), std::nullopt, false, [] {});
  EXPECT_EQ(kinds(row->picture()), (std::vector<Kind>{Kind::avatar, Kind::name, Kind::unavailable}));
  row->setAppearance(ui::Appearance::aqua());
  auto bitmap = render();
  for (ui::Point p : {ui::Point{18, 16}, ui::Point{10, 16}, ui::Point{26, 16}}) {
    EXPECT_LT(channel(bitmap->pixel(p.x, p.y), 16), 0.1) << p.x;  // the blue middle only
    EXPECT_GT(channel(bitmap->pixel(p.x, p.y), 0), 0.9) << p.x;
  }
  EXPECT_GT(channel(bitmap->pixel(9, 7), 8), 0.9);  // nothing outside the circle
}

TEST_F(KitTest, ProfileBadgesOverlapTenPointsApartWithCutOutsAfterTheFirst) {
  openWindow({240, 40});
  const ui::Color a(ui::Rgba{1, 0, 0, 1}), b(ui::Rgba{0, 1, 0, 1}), c(ui::Rgba{0, 0, 1, 1});
  struct Case {
    std::vector<ui::Color> colors;
    double inset;
  } cases[] = {{{}, 33}, {{a}, 33}, {{a, b}, 43}, {{a, b, c}, 53}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.colors.size());
    int activations = 0;
    auto row = SettingsProfileRow::make(k.colors, [&] { ++activations; });
    row->setFrame({0, 0, 222, 30});
    root->addSubview(row);
    window->layoutIfNeeded();
    EXPECT_EQ(row->label(), "Manage profiles");
    EXPECT_EQ(row->textInset(), k.inset);
    ASSERT_EQ(row->badges().size(), k.colors.size());
    for (std::size_t i = 0; i < k.colors.size(); ++i) {
      const auto& badge = row->badges()[i];
      EXPECT_EQ(badge->frame(), (ui::Rect{8 + 10.0 * i, 7.5, 15, 15}));
      EXPECT_EQ(row->subviews()[row->subviews().size() - k.colors.size() + i], badge);  // later ones above
      auto layer = ui::dumpView(*badge)["layer"];
      EXPECT_EQ(layer.contains("backgroundColor"), false);
      auto rgba = k.colors[i].resolved(ui::Appearance::aqua());
      EXPECT_EQ(layer["sublayers"][0]["backgroundColor"], (nlohmann::json{rgba.red, rgba.green, rgba.blue, 1}));
      EXPECT_EQ(layer["sublayers"][0]["mask"]["path"], (nlohmann::json{0, 0, 15, 15}));
      // The cut-out: the badge's square with a circle around the previous badge's edge.
      if (i == 0) {
        EXPECT_FALSE(layer.contains("mask"));
      } else {
        std::vector<double> path = layer["mask"]["path"];
        std::vector<double> expected{-12.55, -3.3, 27.55, 21.6};
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(path[j], expected[j], 1e-9);
      }
      auto glyph = ui::dumpView(*badge)["subviews"][0];
      EXPECT_EQ(glyph["frame"], (nlohmann::json{2, 2, 11, 11}));
    }
    row->performClick();
    EXPECT_EQ(activations, 1);
    row->removeFromSuperview();
  }
  // The cut keeps the earlier badge whole: its right edge shows through.
  auto row = SettingsProfileRow::make({a, b}, [] {});
  row->setFrame({0, 0, 222, 30});
  root->addSubview(row);
  window->layoutIfNeeded();
  auto bitmap = render();
  uint32_t firstEdge = bitmap->pixel(22, 15);  // inside badge 0, under badge 1's cut
  EXPECT_GT(channel(firstEdge, 16), 0.8);
  EXPECT_LT(channel(firstEdge, 8), 0.3);
}

}  // namespace
}  // namespace tamsel_ui
