#include "TamselUI/surfaces/settings-options/NativeRoute_ui_settings_options.hpp"

#include <gtest/gtest.h>

#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeHexColor.hpp"
#include "TamselUI/surfaces/settings-options/NativeRoute_ui_settings_options_test_support.hpp"
#include "TamselUI/surfaces/settings-options/SettingsAccountRow.hpp"

namespace tamsel_ui {
namespace {

using testing::json;
using Menu = NativeRoute_ui_settings_options;
using Section = Menu::Section;
using SettingsMenu = testing::SettingsMenuTest;
using testing::appearance;
using testing::dismiss;
using testing::kColors;
using testing::kSignedIn;
using testing::openUrl;

TEST_F(SettingsMenu, PresentingReportsTheWidthAndTheMainColumnPlusTheMargins) {
  present();
  auto reported = sizes();
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back()["width"], NativeValue(642));
  EXPECT_EQ(reported.back()["height"], NativeValue(std::ceil(menu->mainColumn()->frame().height()) + 80));
  EXPECT_EQ(menu->mainColumn()->frame().origin, (ui::Point{366, 40}));
  EXPECT_EQ(menu->accessibilityLabel(), "Tamsel settings");
  EXPECT_EQ(menu->rows(), menu->mainColumn()->menuRows());
  // The host answers once: one rebuild for all of it, and nothing more to send.
  takeCommands();
  serve();
  EXPECT_TRUE(sizes().empty());
}

TEST_F(SettingsMenu, TheHostsMenuStatePlacesTheColumnsAndChoosesTheAccentRow) {
  show();
  const int plain = separators();
  struct Case {
    std::string body;
    double mainX;
    NativeAnchor anchor;
    std::optional<std::string> accent;
  } cases[] = {
      {R"({})", 366, {true, false}, std::nullopt},
      {R"({"submenuSide":"right"})", 40, {false, false}, std::nullopt},
      {R"({"submenuSide":"up","popupVerticalPlacement":"bottom"})", 40, {false, true}, std::nullopt},
      {R"({"submenuSide":5,"popupVerticalPlacement":"top","accentRow":"update"})", 366, {true, false}, "Update ready"},
      {R"({"phase":"open","accentRow":"anything"})", 366, {true, false}, "Set as default browser"},
      {R"({"accentRow":null,"tabOrientation":"vertical"})", 366, {true, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    menuState(c.body);
    EXPECT_EQ(menu->mainColumn()->frame().origin, (ui::Point{c.mainX, 40}));
    EXPECT_EQ(menu->anchor(), c.anchor);
    EXPECT_EQ(menu->accent().has_value(), c.accent.has_value());
    EXPECT_EQ(separators(), plain + (c.accent ? 1 : 0));
    EXPECT_EQ(bool(mainRow("Update ready")), c.accent == "Update ready");
    EXPECT_EQ(bool(mainRow("Set as default browser")), c.accent == "Set as default browser");
  }
  EXPECT_EQ(menu->orientation(), "vertical");

  // "idle" drops the whole value, and nothing is rebuilt.
  host.state("ui.settingsMenu", "w1", R"({"phase":"idle","submenuSide":"right","accentRow":"update"})");
  EXPECT_FALSE(queue.hasReadyWork());
  serve();
  EXPECT_EQ(menu->mainColumn()->frame().origin.x, 366);
  EXPECT_FALSE(menu->accent());

  struct Accent {
    const char* row;
    const char* action;
  } accents[] = {{"update", "installUpdate"}, {"default", "setDefaultBrowser"}};
  for (const auto& a : accents) {
    menuState(std::string(R"({"accentRow":")") + a.row + "\"}");
    auto row = menu->mainColumn()->menuRows()[menu->mainColumn()->menuRows().size() - 3];
    EXPECT_EQ(row->style().kind, NativeMenuRow::Style::Kind::accent);
    EXPECT_EQ(
        clicked(row),
        (std::vector<NativeValue>{
            json(std::string(R"({"domain":"utility","action":")") + a.action + R"(","payload":{}})"), dismiss()}));
  }
}

TEST_F(SettingsMenu, HoverOpensAFlyoutLevelWithItsRowOnceAndAClickClosesIt) {
  show();
  auto history = mainRow("History");
  const double rowY = history->frame().minY();
  hover(history);
  EXPECT_EQ(menu->section(), Section::history);
  auto flyout = menu->flyoutColumn();
  EXPECT_FALSE(flyout->isHidden());
  EXPECT_EQ(flyout->menuRows()[0]->label(), "Open history");
  // Its first row is level with "History".
  EXPECT_EQ(flyout->frame().minY(), 40 + rowY - 6);
  EXPECT_EQ(flyout->frame().minY() + 1 + flyout->menuRows()[0]->frame().minY(),
            menu->mainColumn()->frame().minY() + 1 + rowY);
  EXPECT_EQ(flyout->frame().maxX(), 366 - 6);
  EXPECT_TRUE(mainRow("History")->isCurrent());
  EXPECT_EQ(menu->rows(), flyout->menuRows());
  EXPECT_EQ(
      menu->reloadState(),
      NativeValue(NativeObject{{"section", "history"}, {"sectionY", rowY - 6}, {"nestedOpen", false}, {"nestedY", 0}}));

  // A rebuild would refill the row, dropping the mark.
  flyout->menuRows()[0]->setTrailing("mark");
  pointerAway();
  hover(history);
  EXPECT_EQ(flyout->menuRows()[0]->trailing(), "mark");
  mainRow("History")->performClick();
  EXPECT_FALSE(menu->section());
  EXPECT_TRUE(flyout->isHidden());
  EXPECT_EQ(menu->reloadState()["section"], NativeValue());
  EXPECT_EQ(menu->rows(), menu->mainColumn()->menuRows());

  // On the right side the flyout opens rightward; the width stays 642.
  menuState(R"({"submenuSide":"right"})");
  takeCommands();
  mainRow("Appearance")->performClick();
  EXPECT_EQ(flyout->frame().minX(), 40 + 236 + 6);
  EXPECT_EQ(flyout->frame().width(), 320);
  EXPECT_TRUE(sizes().empty());
}

TEST_F(SettingsMenu, AMainRowClosesFlyoutAndNestedAtOnceAndEscapeClosesThemOneByOne) {
  show();
  menuState("{}");  // anchored right: the wider menu grows leftward, within the window
  menu->restoreReloadState(json(R"({"section":"tools","sectionY":100,"nestedOpen":true,"nestedY":20})"));
  auto flyout = menu->flyoutColumn(), nested = menu->nestedColumn();
  EXPECT_FALSE(flyout->isHidden());
  EXPECT_FALSE(nested->isHidden());
  EXPECT_EQ(sizes().back()["width"], NativeValue(800));
  EXPECT_EQ(menu->mainColumn()->frame().minX(), 800 - 40 - 236);
  EXPECT_EQ(flyout->frame().origin, (ui::Point{524 - 6 - 236, 140}));
  EXPECT_EQ(nested->frame().origin, (ui::Point{282 - 6 - 236, 160}));
  EXPECT_EQ(menu->rows(), nested->menuRows());

  // A flyout row closes the nested column only.
  hover(rowIn(*flyout, "Print"));
  EXPECT_EQ(menu->section(), Section::tools);
  EXPECT_FALSE(menu->nestedOpen());
  EXPECT_EQ(sizes().back()["width"], NativeValue(642));

  menu->restoreReloadState(json(R"({"section":"tools","sectionY":100,"nestedOpen":true,"nestedY":20})"));
  hover(mainRow("Downloads"));
  EXPECT_FALSE(menu->section());
  EXPECT_FALSE(menu->nestedOpen());
  EXPECT_TRUE(flyout->isHidden() && nested->isHidden());
  EXPECT_EQ(menu->rows(), menu->mainColumn()->menuRows());

  menu->restoreReloadState(json(R"({"section":"tools","sectionY":100,"nestedOpen":true,"nestedY":20})"));
  takeCommands();
  key(ui::keys::escape);
  EXPECT_FALSE(menu->nestedOpen());
  EXPECT_EQ(menu->section(), Section::tools);
  key(ui::keys::escape);
  EXPECT_FALSE(menu->section());
  EXPECT_TRUE(takeCommands().size() == 1);  // the size report of the narrower menu
  key(ui::keys::leftArrow);
  EXPECT_TRUE(commands().empty());
  key(ui::keys::escape);
  EXPECT_EQ(commands(), std::vector<NativeValue>{dismiss()});
}

TEST_F(SettingsMenu, KeysOpenAFlyoutAndMoveIntoIt) {
  show();
  // The profiles flyout starts with the current profile's row, disabled.
  auto profiles = mainRow("Work");
  for (int i = 0; i < 40 && menu->keyboardRow() != profiles; ++i) key(ui::keys::downArrow);
  ASSERT_EQ(menu->keyboardRow(), profiles);
  key(ui::keys::rightArrow);
  EXPECT_EQ(menu->section(), Section::profiles);
  ASSERT_FALSE(menu->flyoutColumn()->menuRows()[0]->isEnabled());
  key(ui::keys::downArrow);
  EXPECT_EQ(menu->keyboardRow(), menu->flyoutColumn()->menuRows()[1]);
  key(ui::keys::leftArrow);
  EXPECT_FALSE(menu->section());
  // The account row's Right is its click: the credits page.
  for (int i = 0; i < 40 && menu->keyboardRow() != accountRow(); ++i) key(ui::keys::downArrow);
  ASSERT_EQ(menu->keyboardRow(), accountRow());
  takeCommands();
  key(ui::keys::rightArrow);
  EXPECT_EQ(commands(), (std::vector<NativeValue>{openUrl("tamsel://settings/credits"), dismiss()}));
}

TEST_F(SettingsMenu, TallColumnsAreCappedAndTheLimitFollowsTheWindow) {
  std::string entries;
  for (int i = 0; i < 40; ++i)
    entries += (i ? "," : "") + std::string(R"({"url":"https://a.test/)") + std::to_string(i) + R"(","title":"Page"})";
  queryAnswers[{"history", "getRecent"}] = R"({"entries":[)" + entries + "]}";
  show();
  hover(mainRow("History"));
  EXPECT_EQ(menu->flyoutColumn()->frame().height(), menu->mainColumn()->frame().height());
  EXPECT_EQ(menu->flyoutColumn()->frame().minY(), 40);
  EXPECT_EQ(menu->mainColumnLimit(), 640 - 96);

  window->setFrame({0, 0, 642, 250});
  ASSERT_EQ(window->contentView()->frame().height(), 250);
  menu->rebuild();
  EXPECT_EQ(menu->mainColumnLimit(), 200);
  EXPECT_EQ(menu->mainColumn()->frame().height(), 200);
  EXPECT_EQ(sizes().back()["height"], NativeValue(280));

  auto bridge = NativeBridge::make(NativeScope{"w", "l", "p"}, nullptr, queue);
  auto loose = std::dynamic_pointer_cast<Menu>(makeNativeSurface<Menu>(bridge));
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->mainColumnLimit(), 804);
}

TEST_F(SettingsMenu, ReloadStateRestoresKnownSectionsAndANewPresentationStartsClosed) {
  show();
  struct Case {
    std::string restored;
    std::string exported;
  } cases[] = {
      {R"({"section":"downloads","sectionY":12,"nestedOpen":true,"nestedY":4})",
       R"({"section":null,"sectionY":12,"nestedOpen":false,"nestedY":4})"},
      {R"({"section":"help","sectionY":"12","nestedOpen":1})",
       R"({"section":"help","sectionY":0,"nestedOpen":false,"nestedY":0})"},
      {R"({"section":"account","sectionY":-30.5,"nestedY":7.25})",
       R"({"section":"account","sectionY":-30.5,"nestedOpen":false,"nestedY":7.25})"},
      {R"(null)", R"({"section":null,"sectionY":0,"nestedOpen":false,"nestedY":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restored);
    menu->restoreReloadState(json(c.restored));
    EXPECT_EQ(menu->reloadState(), json(c.exported));
    EXPECT_EQ(menu->flyoutColumn()->isHidden(), !menu->section());
  }
  // A negative offset puts the flyout at the main column's top.
  menu->restoreReloadState(json(R"({"section":"account","sectionY":-30})"));
  EXPECT_EQ(menu->flyoutColumn()->frame().minY(), 40);

  menu->restoreReloadState(json(R"({"section":"tools","sectionY":33,"nestedOpen":true,"nestedY":12})"));
  menuState(R"({"submenuSide":"right","accentRow":"update","popupVerticalPlacement":"bottom"})");
  controller->setPresented(false);
  EXPECT_EQ(menu->anchor(), NativeAnchor{});
  EXPECT_TRUE(menu->rows().empty());
  present();
  EXPECT_FALSE(menu->section());
  EXPECT_FALSE(menu->nestedOpen());
  EXPECT_EQ(menu->submenuSide(), "left");
  EXPECT_EQ(menu->mainColumn()->frame().minX(), 366);
  EXPECT_FALSE(mainRow("Update ready"));
  EXPECT_EQ(menu->reloadState(), json(R"({"section":null,"sectionY":33,"nestedOpen":false,"nestedY":12})"));
}

TEST_F(SettingsMenu, MainRowsOpenTheirPagesAndShowTheirShortcuts) {
  show();
  state("shortcuts.list", "app",
        R"({"shortcuts":[{"id":"nav.downloads","accelerator":"CommandOrControl+Shift+J"},
                         {"id":"app.settings","accelerator":"CommandOrControl+,"}]})");
  EXPECT_EQ(mainRow("Downloads")->trailing(), shortcutLabel("CommandOrControl+Shift+J"));
  EXPECT_EQ(mainRow("Settings")->trailing(), shortcutLabel("CommandOrControl+,"));
  EXPECT_FALSE(mainRow("Password Manager")->trailing());
  struct Case {
    std::shared_ptr<NativeMenuRow> row;
    std::string url;
  } cases[] = {
      {mainRow("Downloads"), "tamsel://downloads"},
      {mainRow("Password Manager"), "tamsel://passwords"},
      {mainRow("Settings"), "tamsel://settings"},
      {accountRow(), "tamsel://settings/credits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(clicked(c.row), (std::vector<NativeValue>{openUrl(c.url), dismiss()}));
  }
  // Rows that only open flyouts send nothing.
  EXPECT_TRUE(clicked(mainRow("Tabs")).empty());

  struct Swap {
    std::string body;
    bool build;
    std::optional<std::string> returnRow;
  } swaps[] = {
      {R"({"canSwap":true,"returnTo":"main"})", true, "Return to main"},
      {R"({"canSwap":"true","returnTo":5})", false, std::nullopt},
      {R"({"canSwap":false,"returnTo":"feature/x"})", false, "Return to feature/x"},
      {R"(null)", false, std::nullopt},
  };
  for (const auto& s : swaps) {
    SCOPED_TRACE(s.body);
    state("hotswap.state", "global", s.body);
    EXPECT_EQ(bool(mainRow("Build hotswap")), s.build);
    EXPECT_EQ(bool(s.returnRow && mainRow(*s.returnRow)), s.returnRow.has_value());
    EXPECT_EQ(menu->mainColumn()->menuRows().back()->label(), "Settings");
  }
  state("hotswap.state", "global", R"({"canSwap":true,"returnTo":"main"})");
  EXPECT_EQ(
      clicked(mainRow("Build hotswap")),
      (std::vector<NativeValue>{json(R"({"domain":"hotswap","action":"openSelector","payload":{}})"), dismiss()}));
  EXPECT_EQ(clicked(mainRow("Return to main")),
            (std::vector<NativeValue>{json(R"({"domain":"hotswap","action":"return","payload":{}})"), dismiss()}));
}

TEST_F(SettingsMenu, TheAccountRowShowsTheNameOrAddressAndAnUpperCaseInitial) {
  show();
  struct Case {
    std::string user;
    std::string name, initial;
  } cases[] = {
      {R"({"id":"u","email":"ada@example.com","fullName":"Ada Lovelace"})", "Ada Lovelace", "A"},
      {R"({"id":"u","email":"ada@example.com","fullName":"  ada \n"})", "ada@example.com", "A"},
      {R"({"id":"u","email":"bob@example.com","fullName":null})", "bob@example.com", "B"},
      {R"({"id":"u","email":"","fullName":""})", "", "?"},
      {R"({"id":"u","email":"e@example.com","fullName":"élodie Durand"})", "élodie Durand", "É"},
      {R"({"id":"u","email":"s@example.com","fullName":"ßen"})", "s@example.com", "SS"},
      {R"({"id":"u","email":"e@example.com","fullName":"e\u0301mile Zola"})", "e\u0301mile Zola", "E\u0301"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    queryAnswers[{"auth", "getIdentity"}] = R"({"user":)" + c.user + "}";
    host.signal("profile.accountsChanged");
    serve();
    auto row = accountRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->label(), c.name);
    EXPECT_EQ(row->initial(), c.initial);
    EXPECT_FALSE(row->loadingAccount());
  }
  auto row = accountRow();
  EXPECT_EQ(row->frame().height(), 62);
  EXPECT_EQ(row->accessibilityHelp(), "Available now: 40 left out of 100");
  EXPECT_EQ(row->accessory(), NativeMenuRow::Accessory::submenu());
  // Hovering opens the account flyout; it is then current.
  hover(row);
  EXPECT_EQ(menu->section(), Section::account);
  EXPECT_TRUE(accountRow()->isCurrent());
}

TEST_F(SettingsMenu, TheAccountAreaLoadsThenSignsInAndTheRowHeightFollowsTheCredits) {
  queryAnswers[{"auth", "getIdentity"}] = R"({"user":null})";
  queryAnswers[{"billingAccount", "getCreditOverview"}] = R"({"status":"current"})";
  controller->setPresented(true);
  queue.runUntilIdle();  // asked, not answered
  auto loading = accountRow();
  ASSERT_TRUE(loading);
  EXPECT_TRUE(loading->loadingAccount());
  EXPECT_TRUE(loading->loadingCredits());
  EXPECT_EQ(loading->frame().height(), 62);
  EXPECT_FALSE(loading->isEnabled());
  EXPECT_FALSE(mainRow("Sign in to Tamsel"));
  hover(loading);
  EXPECT_FALSE(menu->section());

  serve();
  EXPECT_FALSE(accountRow());
  auto signIn = mainRow("Sign in to Tamsel");
  ASSERT_TRUE(signIn);
  EXPECT_EQ(signIn->frame().height(), 30);
  EXPECT_EQ(signIn->style().kind, NativeMenuRow::Style::Kind::accent);
  EXPECT_EQ(clicked(signIn), (std::vector<NativeValue>{openUrl("tamsel://settings/account"), dismiss()}));

  // Signed in without a balance and nothing loading: 58.
  queryAnswers[{"auth", "getIdentity"}] = kSignedIn;
  host.signal("profile.accountsChanged");
  serve();
  ASSERT_TRUE(accountRow());
  EXPECT_EQ(accountRow()->frame().height(), 58);
  EXPECT_EQ(menu->accountRowHeight(), 58);
  EXPECT_EQ(accountRow()->accessibilityHelp(), "");
}

TEST_F(SettingsMenu, KeepingThePlanWaitsForTheHostAndShowsItsFailureInRed) {
  queryAnswers[{"billingAccount", "getOverview"}] =
      R"({"inviteTitle":"Invite","upgradeAction":"request_upgrade","billingAccountId":"b7",
          "planEnding":{"change":"c1","label":"Your plan ends soon","keepLabel":"Keep my plan"}})";
  show();
  EXPECT_TRUE(mainRow("Request upgrade"));
  auto keep = mainRow("Keep my plan");
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->style().kind, NativeMenuRow::Style::Kind::filled);
  EXPECT_EQ(keep->frame().height(), 32);

  // Failing with the host's text, then with none.
  struct Case {
    std::string answer;
    std::string shown;
  } cases[] = {
      {R"({"success":false,"error":"Your card was declined."})", "Your card was declined."},
      {R"({"success":false})", "Something went wrong. Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    takeCommands();
    mainRow("Keep my plan")->performClick();
    queue.runUntilIdle();
    EXPECT_EQ(host.queries().back(),
              json(R"({"domain":"billingAccount","action":"keepPlan","payload":{"change":"c1"}})"));
    auto running = mainRow("Keeping plan...");
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->isEnabled());
    queryAnswers[{"billingAccount", "keepPlan"}] = c.answer;
    serve();
    EXPECT_FALSE(commands().size() > 0 && commands().back() == dismiss());
    EXPECT_TRUE(mainRow("Keep my plan")->isEnabled());
    auto label = labelWithText(c.shown);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->color().resolved(ui::Appearance::aqua()), ui::Color::systemRed().resolved(ui::Appearance::aqua()));
    EXPECT_EQ(label->frame().height(), 44 - 12);
  }

  queryAnswers[{"billingAccount", "keepPlan"}] = R"({"success":true})";
  takeCommands();
  mainRow("Keep my plan")->performClick();
  serve();
  EXPECT_EQ(commands().back(), dismiss());

  EXPECT_EQ(clicked(mainRow("Request upgrade")),
            (std::vector<NativeValue>{json(R"({"domain":"billingAccount","action":"showCreditAccountDialog",
                                               "payload":{"billingAccountId":"b7","kind":"request_upgrade"}})"),
                                      dismiss()}));
  queryAnswers[{"billingAccount", "getOverview"}] = R"({"inviteTitle":"Invite","upgradeAction":"upgrade"})";
  host.signal("profile.accountsChanged");
  serve();
  EXPECT_FALSE(mainRow("Keep my plan"));
  EXPECT_EQ(clicked(mainRow("View plans")),
            (std::vector<NativeValue>{
                json(R"({"domain":"billingAccount","action":"showPlans","payload":{"source":"settings_menu"}})"),
                dismiss()}));
}

TEST_F(SettingsMenu, ColoursComeFromTheProfilesEntryWithTheirFallbacks) {
  show();
  const auto light = ui::Appearance::aqua();
  auto rgba = [&](const ui::Color& c) { return c.resolved(light); };
  EXPECT_EQ(rgba(menu->colorForProfile("blue")), rgba(*colorWithHex("#1060E0")));
  EXPECT_EQ(rgba(menu->colorForProfile("teal")), rgba(*colorWithHex("#E06010")));  // the "orange" entry
  EXPECT_EQ(rgba(menu->colorForProfile(std::nullopt)), rgba(*colorWithHex("#E06010")));
  EXPECT_EQ(rgba(menu->profileColor()), rgba(*colorWithHex("#1060E0")));
  EXPECT_EQ(rgba(menu->chromeColor()), rgba(*colorWithHex("#DDE9FB")));
  EXPECT_EQ(rgba(menu->previewChromeColor()), rgba(*colorWithHex("#C8DCF7")));
  theme(true);
  EXPECT_EQ(menu->colorForProfile("blue").resolved(ui::Appearance::darkAqua()),
            colorWithHex("#3080F0")->resolved(ui::Appearance::darkAqua()));
  theme(false);
  auto profilesRow = mainRow("Work");
  ASSERT_TRUE(profilesRow);
  EXPECT_EQ(rgba(*profilesRow->iconBackground()), rgba(*colorWithHex("#1060E0")));

  // No "orange" entry: the foreground; an empty table: the chrome greys.
  queryAnswers[{"settings", "getAppearance"}] = appearance(
      R"([{"id":"blue","label":"Blue","light":"#1060E0","dark":"#3080F0","chromeLight":"nope","chromeDark":"#20304A",
           "previewLight":"#C8DCF7","previewDark":"#18243A"}])");
  menu->settings().refresh();
  serve();
  EXPECT_EQ(rgba(menu->colorForProfile("teal")), rgba(tamselForeground()));
  EXPECT_EQ(rgba(menu->chromeColor()), rgba(tamselChrome()));  // not a colour
  queryAnswers[{"settings", "getAppearance"}] = appearance("[]");
  menu->settings().refresh();
  serve();
  EXPECT_EQ(rgba(menu->previewChromeColor()), rgba(tamselChrome()));
  state("settings.global", "global", R"({"useProfileColorTheme":false})");
  EXPECT_EQ(rgba(menu->previewChromeColor()), rgba(tamselPreviewChrome()));
  EXPECT_EQ(rgba(menu->chromeColor()), rgba(tamselChrome()));
}

TEST_F(SettingsMenu, GoldensSignedInWithCreditsAndTheAccentRow) {
  queryAnswers[{"billingAccount", "getOverview"}] =
      R"({"inviteTitle":"Invite","upgradeAction":"upgrade",
          "planEnding":{"change":"c1","label":"Your plan ends on 1 May","keepLabel":"Keep my plan"}})";
  // Tall enough for the whole column.
  window->setFrame({0, 0, 642, 760});
  controller->view()->setFrame({0, 0, 642, 760});
  show();
  menuState(R"({"accentRow":"update"})");
  ASSERT_EQ(menu->mainColumn()->frame().height(), menu->mainColumn()->contentHeight() + 2);
  expectGoldens("settings-menu-signed-in");
}

TEST_F(SettingsMenu, GoldensLoading) {
  controller->setPresented(true);
  // Rendered with the queries unanswered: the harness's renders would serve them.
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    window->setAppearance(dark ? ui::Appearance::darkAqua() : ui::Appearance::aqua());
    host.state("ui.theme", "w1", dark ? R"({"resolvedTheme":"dark"})" : R"({"resolvedTheme":"light"})");
    queue.runUntilIdle();
    window->layoutIfNeeded();
    ASSERT_TRUE(accountRow() && accountRow()->loadingAccount());
    auto bitmap =
        ui::renderWindow(*window, {.background = dark ? ui::Rgba{0.12, 0.12, 0.13, 1} : ui::Rgba{1, 1, 1, 1}});
    ui::testing::expectMatchesGolden(
        *bitmap, std::string(UI_TEST_DATA) + "/settings-menu-loading" + (dark ? "-dark.png" : "-light.png"));
  }
}

TEST_F(SettingsMenu, GoldensSignedOut) {
  queryAnswers[{"auth", "getIdentity"}] = R"({"user":null})";
  show();
  expectGoldens("settings-menu-signed-out");
}

}  // namespace
}  // namespace tamsel_ui
