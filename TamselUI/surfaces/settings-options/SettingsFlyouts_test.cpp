#include "TamselUI/surfaces/settings-options/SettingsFlyouts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeHostPairs_test_support.hpp"
#include "TamselUI/kit/controls/NativeProfileColorSlider.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "TamselUI/surfaces/settings-options/NativeRoute_ui_settings_options_test_support.hpp"
#include "TamselUI/surfaces/settings-options/SettingsAppearanceControls.hpp"
#include "TamselUI/surfaces/settings-options/SettingsProfileRow.hpp"
#include "TamselUI/surfaces/settings-options/ShortcutsState.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/graphics_context.hpp"

namespace tamsel_ui {
namespace {

using testing::appearance;
using testing::dismiss;
using testing::json;
using testing::kColors;
using testing::openUrl;
using Menu = NativeRoute_ui_settings_options;
using Section = Menu::Section;

NativeValue sent(const std::string& domain, const std::string& action, const std::string& payload = "{}") {
  return json(R"({"domain":")" + domain + R"(","action":")" + action + R"(","payload":)" + payload + "}");
}

struct SettingsFlyouts : testing::SettingsMenuTest {
  // Opens `section`'s flyout, as a restored reload state does.
  void openSection(const std::string& section, bool nested = false) {
    menu->restoreReloadState(
        json(R"({"section":")" + section + R"(","sectionY":0,"nestedOpen":)" + (nested ? "true" : "false") + "}"));
    serve();
  }
  // A fresh menu in place of the one the fixture made, for other answers.
  void reopen() {
    controller->close();
    window->setContentView(nullptr);
    menu = open<Menu>("/ui/settings-options", {642, 640});
  }
  std::shared_ptr<NativeMenuRow> flyoutRow(std::string_view title) { return rowIn(*menu->flyoutColumn(), title); }
  std::shared_ptr<NativeMenuRow> nestedRow(std::string_view title) { return rowIn(*menu->nestedColumn(), title); }
  std::vector<std::string> flyout() { return outline(*menu->flyoutColumn()); }
  ui::Rgba light(const ui::Color& c) { return c.resolved(ui::Appearance::aqua()); }

  // The zoom strip and its buttons by accessibility label.
  std::shared_ptr<ui::View> strip() {
    for (const auto& v : menu->flyoutColumn()->content()->subviews())
      if (v->className() == "NativeFlippedView" && v->subviews().size() == 6) return v;
    return nullptr;
  }
  std::shared_ptr<NativeMenuRow> zoomButton(std::string_view label) {
    auto s = strip();
    if (!s) return nullptr;
    for (const auto& v : s->subviews())
      if (auto r = std::dynamic_pointer_cast<NativeMenuRow>(v); r && r->accessibilityLabel() == label) return r;
    return nullptr;
  }
};

TEST_F(SettingsFlyouts, EverySectionOpensItsOwnFlyout) {
  show();
  struct Case {
    const char* section;
    const char* first;
    double width;
  } cases[] = {
      {"account", "label:ada@example.com", 236},
      {"profiles", "row:Work", 236},
      {"tabs", "row:New tab", 236},
      {"bookmarks", "row:Bookmark this tab", 236},
      {"history", "row:Open history", 236},
      {"extensions", "row:Manage extensions", 236},
      {"appearance", "label:Theme", 320},
      {"tools", "row:Ad blocker", 236},
      {"help", "row:What's new", 236},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    openSection(c.section);
    ASSERT_FALSE(flyout().empty());
    EXPECT_EQ(flyout().front(), c.first);
    EXPECT_EQ(menu->flyoutColumn()->frame().width(), c.width);
  }
  // The wide flyout fits the 642 points; only the nested column widens the menu.
  EXPECT_TRUE(sizes().empty());
  openSection("tools", true);
  EXPECT_EQ(sizes().back()["width"], NativeValue(800));
  EXPECT_EQ(outline(*menu->nestedColumn()).front(), "row:Copy page as Markdown");
}

TEST_F(SettingsFlyouts, ProfilesListTheOthersWithBadgesOfTheFirstThree) {
  queryAnswers[{"profile", "getDeviceProfiles"}] =
      R"({"currentProfileId":"p1","profiles":[{"id":"p2","name":"Home","color":null},
          {"id":"p1","name":"Work","color":"blue"},{"id":"p3","name":"Play","color":"green"}]})";
  show();
  openSection("profiles");
  EXPECT_EQ(flyout(), (std::vector<std::string>{"row:Work", "-", "row:Customize profile", "row:Password Manager", "-",
                                                "label:Other Profiles", "row:Home", "row:Play", "-",
                                                "row:Manage profiles", "row:Import from another browser"}));
  auto current = flyoutRow("Work");
  EXPECT_FALSE(current->isEnabled());
  EXPECT_FALSE(current->dimsWhenDisabled());
  EXPECT_EQ(current->foregroundAlpha(), 1);
  EXPECT_EQ(current->accessory(), NativeMenuRow::Accessory::selection());
  EXPECT_EQ(current->rowImage(), NativeIcons::image("profile-user"));
  EXPECT_EQ(light(*current->iconBackground()), light(menu->colorForProfile("blue")));

  // Current, first other, second other; a missing colour is the fallback's.
  auto manage = std::dynamic_pointer_cast<SettingsProfileRow>(menu->flyoutColumn()->menuRows()[5]);
  ASSERT_TRUE(manage);
  EXPECT_EQ(manage->label(), "Manage profiles");
  const std::optional<std::string> ids[] = {"blue", std::nullopt, "green"};
  ASSERT_EQ(manage->badges().size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(manage->badges()[i]->layer()->sublayers()[0]->backgroundColor(),
              menu->colorForProfile(ids[i]).resolved(ui::Appearance::aqua()))
        << i;
  // The colour ids are its key: the same ones keep it, a new one replaces it.
  menu->rebuild();
  EXPECT_EQ(menu->flyoutColumn()->menuRows()[5], manage);
  queryAnswers[{"profile", "getDeviceProfiles"}] =
      R"({"currentProfileId":"p1","profiles":[{"id":"p2","name":"Home","color":null},
          {"id":"p1","name":"Work","color":"blue"},{"id":"p3","name":"Play","color":"blue"}]})";
  menu->profiles().refresh();
  serve();
  EXPECT_NE(menu->flyoutColumn()->menuRows()[5], manage);

  EXPECT_EQ(clicked(flyoutRow("Home")),
            (std::vector<NativeValue>{sent("profile", "openProfile", R"({"profileId":"p2"})"), dismiss()}));
  EXPECT_EQ(clicked(flyoutRow("Import from another browser")),
            (std::vector<NativeValue>{sent("profile", "requestBrowserImport", R"({"browser":null})"),
                                      openUrl("tamsel://settings/profiles?import=browser"), dismiss()}));
  EXPECT_EQ(clicked(menu->flyoutColumn()->menuRows()[5]),
            (std::vector<NativeValue>{openUrl("tamsel://settings/profiles"), dismiss()}));
}

TEST_F(SettingsFlyouts, WithoutACurrentProfileAllAreOthersUnderTheLoadingLabelOrTheError) {
  queryAnswers[{"profile", "getDeviceProfiles"}] =
      R"({"currentProfileId":"gone","profiles":[{"id":"p1","name":"A","color":"blue"},
          {"id":"p2","name":"B","color":"green"},{"id":"p3","name":"C"},{"id":"p4","name":"D","color":"red"}]})";
  show();
  openSection("profiles");
  EXPECT_EQ(flyout(),
            (std::vector<std::string>{"label:Loading profiles\u2026", "-", "row:Customize profile",
                                      "row:Password Manager", "-", "label:Other Profiles", "row:A", "row:B", "row:C",
                                      "row:D", "-", "row:Manage profiles", "row:Import from another browser"}));
  auto manage = std::dynamic_pointer_cast<SettingsProfileRow>(rowIn(*menu->flyoutColumn(), "Manage profiles"));
  ASSERT_TRUE(manage);
  EXPECT_EQ(manage->badges().size(), 3u);

  // A failed query shows its error where the current profile would be.
  queryAnswers.erase({"profile", "getDeviceProfiles"});
  reopen();
  present();
  openSection("profiles");
  EXPECT_EQ(flyout().front(), "label:no answer");
  EXPECT_EQ(flyout()[6], "-");  // nobody under "Other Profiles"
}

TEST_F(SettingsFlyouts, RowsSendTheirCommandsCloseOrStayOpenAndShowTheirShortcuts) {
  struct Case {
    const char* section;
    const char* row;
    std::vector<NativeValue> sends;  // the dismiss command follows unless `stays`
    bool stays;
    const char* shortcut;
  };
  const std::string site = SettingsOutsidePages::webSite();
  const Case cases[] = {
      {"tabs", "New tab", {openUrl("tamsel://newtab")}, false, "tab.new"},
      {"tabs", "New window", {sent("tabs", "newWindow", R"({"incognito":false})")}, false, "window.new"},
      {"tabs",
       "New incognito window",
       {sent("tabs", "newWindow", R"({"incognito":true})")},
       false,
       "window.newIncognito"},
      {"tabs", "Search tabs", {sent("ui", "searchTabs")}, false, "tab.search"},
      {"bookmarks", "Bookmark this tab", {sent("tabs", "bookmarkActivePage")}, false, "bookmarks.add"},
      {"bookmarks", "Bookmark all tabs", {sent("tabs", "bookmarkAllPages")}, false, nullptr},
      {"bookmarks",
       "Always show bookmarks bar",
       {sent("settings", "setGlobal", R"({"key":"bookmarks-bar-visibility","value":"always"})")},
       true,
       "view.toggleBookmarksBar"},
      {"bookmarks", "Bookmark manager", {openUrl("tamsel://bookmarks")}, false, "bookmarks.manager"},
      {"history", "Open history", {openUrl("tamsel://history")}, false, "nav.history"},
      {"extensions", "Manage extensions", {openUrl("tamsel://settings/extensions")}, false, nullptr},
      {"extensions",
       "Visit Chrome Web Store",
       {openUrl(SettingsOutsidePages::extensionStore() + "/category/extensions")},
       false,
       nullptr},
      {"tools", "Ad blocker", {sent("profile", "setAdBlocker", R"({"enabled":true})")}, true, nullptr},
      {"tools", "Print", {sent("tabs", "printActivePage")}, false, "app.print"},
      {"tools", "Find on page", {sent("tabs", "findInActivePage")}, false, "find.find"},
      {"tools", "Rename window", {sent("ui", "renameWindow")}, false, nullptr},
      {"tools", "Search engine", {openUrl("tamsel://settings/search-engine")}, false, nullptr},
      {"tools", "Cache & cookies", {openUrl("tamsel://settings/privacy")}, false, nullptr},
      {"tools", "Developer tools", {sent("tabs", "toggleActivePageDevTools")}, false, "dev.devTools"},
      {"help", "What's new", {openUrl(site + "/updates/latest")}, false, nullptr},
      {"help", "Share feedback", {openUrl(site + "/feedback")}, false, nullptr},
      {"help", "Report an issue", {sent("utility", "openReportIssueDialog")}, false, "app.reportIssue"},
      {"help", "Join Discord", {openUrl(SettingsOutsidePages::discordInvite())}, false, nullptr},
      {"help", "Join Slack", {openUrl(site + "/join-slack")}, false, nullptr},
      {"help", "Check for updates", {sent("utility", "checkForUpdates")}, false, nullptr},
      {"help", "About Tamsel", {openUrl("tamsel://settings/about")}, false, nullptr},
  };
  // Every shortcut id gets a key of its own.
  std::string list;
  char letter = 'A';
  for (const auto& c : cases)
    if (c.shortcut)
      list += std::string(list.empty() ? "" : ",") + R"({"id":")" + c.shortcut +
              R"(","accelerator":"CommandOrControl+)" + letter++ + "\"}";
  stateAnswers[{"shortcuts.list", "app"}] = R"({"shortcuts":[)" + list + "]}";
  show();
  letter = 'A';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    openSection(c.section);
    auto row = flyoutRow(c.row);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->trailing(),
              c.shortcut ? std::optional(shortcutLabel(std::string("CommandOrControl+") + letter++)) : std::nullopt);
    auto expected = c.sends;
    if (!c.stays) expected.push_back(dismiss());
    EXPECT_EQ(clicked(row), expected);
    serve();
  }
  // The switch follows the rebuild that the change brings.
  openSection("bookmarks");
  EXPECT_EQ(flyoutRow("Always show bookmarks bar")->accessory(), NativeMenuRow::Accessory::toggle(true));
  openSection("tools");
  EXPECT_EQ(flyoutRow("Ad blocker")->accessory(), NativeMenuRow::Accessory::toggle(false));
  EXPECT_EQ(flyoutRow("Ad blocker")->textInset(), 8);
  state("profile.adBlock", "w1", R"({"state":{"kind":"enabled"}})");
  EXPECT_EQ(flyoutRow("Ad blocker")->accessory(), NativeMenuRow::Accessory::toggle(true));

  // The nested column's rows save the page in their format and close.
  openSection("tools", true);
  for (auto [row, format] : {std::pair{"Copy page as Markdown", "markdown"},
                             {"Copy screenshot", "screenshot"},
                             {"Save as PDF", "pdf"},
                             {"Save page", "mhtml"}}) {
    SCOPED_TRACE(row);
    EXPECT_EQ(clicked(nestedRow(row)),
              (std::vector<NativeValue>{sent("tabs", "saveActivePage", std::string(R"({"format":")") + format + "\"}"),
                                        dismiss()}));
  }
}

TEST_F(SettingsFlyouts, BookmarkAllTabsNeedsAnAppearanceSnapshotOutsideDevelopment) {
  queryAnswers.erase({"settings", "getAppearance"});
  show();
  openSection("bookmarks");
  const std::vector<std::string> without{"row:Bookmark this tab", "row:Always show bookmarks bar",
                                         "row:Bookmark manager"};
  EXPECT_EQ(flyout(), without);
  queryAnswers[{"settings", "getAppearance"}] =
      R"({"isDevelopment":true,"theme":"system","tabOrientation":"horizontal","isIncognito":false,"colors":[]})";
  menu->settings().refresh();
  serve();
  EXPECT_EQ(flyout(), without);
  queryAnswers[{"settings", "getAppearance"}] = appearance(kColors);
  menu->settings().refresh();
  serve();
  EXPECT_EQ(flyout(), (std::vector<std::string>{"row:Bookmark this tab", "row:Bookmark all tabs", "-",
                                                "row:Always show bookmarks bar", "row:Bookmark manager"}));
}

TEST_F(SettingsFlyouts, HistoryShowsItsPlaceholderOrTrimmedTitlesWithHostsWithoutWww) {
  // Asked, not answered: loading.
  controller->setPresented(true);
  queue.runUntilIdle();
  menu->restoreReloadState(json(R"({"section":"history"})"));
  auto placeholder = [&](const std::string& text) {
    SCOPED_TRACE(text);
    EXPECT_EQ(flyout(), (std::vector<std::string>{"row:Open history", "-", "label:Recent History", "row:" + text}));
    auto row = flyoutRow(text);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->isEnabled());
    EXPECT_EQ(row->foregroundAlpha(), 1);
    EXPECT_EQ(light(row->foregroundColor()), light(tamselMuted()));
    EXPECT_EQ(row->rowImage(), NativeIcons::image("history"));
  };
  placeholder("Loading recent history...");
  queryAnswers.erase({"history", "getRecent"});
  serve();
  placeholder("no answer");
  queryAnswers[{"history", "getRecent"}] = R"({"entries":[]})";
  menu->history().refresh();
  serve();
  placeholder("No recent history");

  queryAnswers[{"history", "getRecent"}] = R"({"entries":[
      {"url":"https://www.example.com/a?b=1","title":"  Example\n"},
      {"url":"https://docs.test/x","title":" \t "},
      {"url":"not a url","title":"Odd"},
      {"url":"https://wwwx.test/","title":"Near"}]})";
  menu->history().refresh();
  serve();
  struct Row {
    std::string title, subtitle;
  } rows[] = {
      {"Example", "example.com"}, {"https://docs.test/x", "docs.test"}, {"Odd", "not a url"}, {"Near", "wwwx.test"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.title);
    auto row = flyoutRow(r.title);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->subtitle(), r.subtitle);
    // A long host loses its start, never its registrable domain.
    EXPECT_TRUE(row->keepsSubtitleEnd());
    EXPECT_EQ(row->frame().height(), 44);
    EXPECT_EQ(row->iconSize(), 16);
    EXPECT_EQ(row->textInset(), 34);
    EXPECT_EQ(row->rowImage(), NativeIcons::image("globe"));  // no favicon here
  }
  EXPECT_EQ(clicked(flyoutRow("Example")),
            (std::vector<NativeValue>{openUrl("https://www.example.com/a?b=1"), dismiss()}));
}

// Every pair of host names draws apart in the history rows, each
// registrable domain whole and at the legible size or larger: past it the
// row grows by the lines the domain takes, and the rows below move down.
TEST_F(SettingsFlyouts, EveryHistoryHostPairDrawsApartWithItsDomainWhole) {
  window->setFrame({0, 0, 800, 600});
  controller->view()->setFrame({0, 0, 800, 600});
  show();
  for (const auto& pair : testing::everyNativeHostPair()) {
    SCOPED_TRACE(pair.other);
    std::vector<std::shared_ptr<ui::Bitmap>> renders;
    for (const std::string& hostName : {pair.one, pair.other}) {
      queryAnswers[{"history", "getRecent"}] = nlohmann::json{
          {"entries",
           {{{"url", "https://" + hostName + "/"}, {"title", "Site"}},
            {{"url", "https://after.test/"},
             {"title", "After"}}}}}.dump();
      menu->history().refresh();
      openSection("history");
      auto row = flyoutRow("Site");
      ASSERT_TRUE(row);
      ASSERT_TRUE(row->subtitle());
      const ui::Rect box = row->textBoxes().subtitle;
      const NativeHostLine shown = nativeHostLine(*row->subtitle(), box.width(), ui::Font::systemFont(11));
      EXPECT_GE(shown.font.size, kNativeLegibleHostSize);
      EXPECT_GE(box.height() + 0.5, nativeHostHeight(shown));
      EXPECT_LE(box.maxY(), row->bounds().height());
      EXPECT_EQ(flyoutRow("After")->frame().minY(), row->frame().maxY());
      renders.push_back(render(false));
    }
    int differing = 0;
    for (int y = 0; y < renders[0]->height(); ++y)
      for (int x = 0; x < renders[0]->width(); ++x) differing += renders[0]->pixel(x, y) != renders[1]->pixel(x, y);
    EXPECT_GT(differing, 20);
  }
  queryAnswers[{"history", "getRecent"}] = nlohmann::json{
      {"entries",
       {{{"url", "https://b" + std::string(58, 'v') + "-abc.com/"}, {"title", "Site"}},
        {{"url", "https://after.test/"},
         {"title", "After"}}}}}.dump();
  menu->history().refresh();
  openSection("history");
  EXPECT_GT(flyoutRow("Site")->frame().height(), 44);
  expectGoldens("settings-flyout-history-past-the-floor");
}

TEST_F(SettingsFlyouts, SaveAndShareOpensTheNestedColumnOnHoverOnceAndToggles) {
  queryAnswers[{"tabs", "getActivePage"}] = R"({"url":"https://a.test/","title":"A","canSave":false})";
  show();
  openSection("tools");
  auto share = flyoutRow("Save & share");
  ASSERT_TRUE(share);
  EXPECT_FALSE(share->isEnabled());
  EXPECT_EQ(share->accessory(), NativeMenuRow::Accessory::submenu());
  hover(share);
  EXPECT_FALSE(menu->nestedOpen());

  queryAnswers[{"tabs", "getActivePage"}] = R"({"url":"https://a.test/","title":"A","canSave":true})";
  controller->setPresented(false);
  present();
  openSection("tools");
  share = flyoutRow("Save & share");
  ASSERT_TRUE(share->isEnabled());
  const double y = share->frame().minY() - 6;
  hover(share);
  EXPECT_TRUE(menu->nestedOpen());
  EXPECT_EQ(menu->nestedY(), y);
  EXPECT_TRUE(flyoutRow("Save & share")->isCurrent());
  EXPECT_FALSE(menu->nestedColumn()->isHidden());
  EXPECT_EQ(menu->rows(), menu->nestedColumn()->menuRows());
  // Once: pointing again rebuilds nothing (a rebuild would refill the mark).
  nestedRow("Save page")->setTrailing("mark");
  pointerAway();
  hover(flyoutRow("Save & share"));
  EXPECT_TRUE(menu->nestedOpen());
  EXPECT_EQ(nestedRow("Save page")->trailing(), "mark");
  // A click toggles.
  flyoutRow("Save & share")->performClick();
  EXPECT_FALSE(menu->nestedOpen());
  EXPECT_TRUE(menu->nestedColumn()->isHidden());
  flyoutRow("Save & share")->performClick();
  EXPECT_TRUE(menu->nestedOpen());
  // A nested row's hover does nothing; "Print" closes the nested column.
  hover(nestedRow("Save page"));
  EXPECT_TRUE(menu->nestedOpen());
  hover(flyoutRow("Print"));
  EXPECT_FALSE(menu->nestedOpen());
  EXPECT_EQ(menu->section(), Section::tools);
}

TEST_F(SettingsFlyouts, TheZoomStripShowsThePercentageAndStepsWithoutClosing) {
  struct Case {
    const char* answer;  // none: no zoom snapshot
    const char* reads;
    bool out, in;
  } cases[] = {
      {R"({"factor":1.125,"canZoomIn":true,"canZoomOut":true})", "113%", true, true},
      {R"({"factor":0.9,"canZoomIn":true,"canZoomOut":true})", "90%", true, true},
      {R"({"factor":1.1,"canZoomIn":false,"canZoomOut":true})", "110%", true, false},
      {R"({"factor":0.25,"canZoomIn":true,"canZoomOut":false})", "25%", false, true},
      {nullptr, "100%", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reads);
    if (c.answer)
      queryAnswers[{"tabs", "getZoom"}] = c.answer;
    else
      queryAnswers.erase({"tabs", "getZoom"});
    reopen();
    show();
    openSection("tools");
    ASSERT_TRUE(strip());
    EXPECT_EQ(zoomButton("Reset zoom")->label(), c.reads);
    EXPECT_EQ(zoomButton("Zoom out")->isEnabled(), c.out);
    EXPECT_EQ(zoomButton("Zoom in")->isEnabled(), c.in);
    EXPECT_TRUE(zoomButton("Reset zoom")->isEnabled());
    EXPECT_TRUE(zoomButton("Toggle fullscreen")->isEnabled());
  }

  // The layout: title, three buttons, a separator and the fullscreen button.
  auto s = strip();
  EXPECT_EQ(s->frame(), (ui::Rect{6, s->frame().minY(), 236 - 2 - 12, 30}));
  std::vector<ui::Rect> frames;
  for (const auto& v : s->subviews()) frames.push_back(v->frame());
  EXPECT_EQ(
      frames,
      (std::vector<ui::Rect>{
          {0, 0, 104, 30}, {104, 0, 19, 30}, {123, 0, 44, 30}, {167, 0, 19, 30}, {190, 8, 1, 14}, {195, 0, 19, 30}}));
  EXPECT_EQ(s->subviews()[4]->className(), "NativeMenuSeparator");
  auto reset = zoomButton("Reset zoom");
  EXPECT_EQ(reset->textAlignment(), ui::TextAlignment::center);
  EXPECT_EQ(reset->iconInset(), (44 - 15) / 2.0);
  EXPECT_EQ(zoomButton("Zoom in")->iconInset(), 2);
  EXPECT_EQ(zoomButton("Zoom in")->label(), "");

  // A step sends the direction, asks again and stays open; the answer makes a new strip.
  queryAnswers[{"tabs", "getZoom"}] = R"({"factor":0.9,"canZoomIn":true,"canZoomOut":true})";
  EXPECT_EQ(clicked(zoomButton("Zoom out")),
            (std::vector<NativeValue>{sent("tabs", "zoomActivePage", R"({"direction":"out"})")}));
  queue.runUntilIdle();
  EXPECT_EQ(host.queries().back(), sent("tabs", "getZoom"));
  serve();
  EXPECT_NE(strip(), s);
  EXPECT_EQ(zoomButton("Reset zoom")->label(), "90%");
  auto kept = strip();
  menu->rebuild();
  EXPECT_EQ(strip(), kept);
  EXPECT_EQ(clicked(zoomButton("Reset zoom")),
            (std::vector<NativeValue>{sent("tabs", "zoomActivePage", R"({"direction":"reset"})")}));
  EXPECT_EQ(clicked(zoomButton("Toggle fullscreen")), (std::vector<NativeValue>{sent("ui", "toggleFullscreen")}));
}

TEST_F(SettingsFlyouts, TheAppearanceFlyoutCarriesThePickersWhoseChoicesKeepItOpen) {
  show();
  openSection("appearance");
  EXPECT_EQ(flyout(),
            (std::vector<std::string>{"label:Theme", "SettingsThemePicker", "-", "label:Profile Color",
                                      "NativeProfileColorSlider", "-", "label:Layout", "SettingsLayoutPicker"}));
  std::shared_ptr<SettingsThemePicker> theme;
  std::shared_ptr<NativeProfileColorSlider> slider;
  std::shared_ptr<SettingsLayoutPicker> layout;
  for (const auto& v : menu->flyoutColumn()->content()->subviews()) {
    if (auto t = std::dynamic_pointer_cast<SettingsThemePicker>(v)) theme = t;
    if (auto c = std::dynamic_pointer_cast<NativeProfileColorSlider>(v)) slider = c;
    if (auto l = std::dynamic_pointer_cast<SettingsLayoutPicker>(v)) layout = l;
  }
  ASSERT_TRUE(theme && slider && layout);
  EXPECT_EQ(theme->frame().size, (ui::Size{320 - 2 - 24, 40}));
  EXPECT_EQ(slider->frame().size.height, 26);
  EXPECT_EQ(layout->frame().size.height, 84);
  EXPECT_EQ(menu->flyoutColumn()->contentHeight(), layout->frame().maxY() + 8 + 6);
  EXPECT_TRUE(slider->isEnabled());
  EXPECT_EQ(slider->colors().size(), 2u);
  EXPECT_EQ(theme->pillIndex(), 2u);  // "system" until the host says otherwise

  // "Dark": the host is told, the menu stays open, the same picker slides.
  EXPECT_EQ(clicked(theme->options()[1]),
            (std::vector<NativeValue>{sent("settings", "setTheme", R"({"theme":"dark"})")}));
  serve();
  EXPECT_EQ(menu->section(), Section::appearance);
  EXPECT_EQ(theme->superview().get(), menu->flyoutColumn()->content().get());
  EXPECT_EQ(theme->pillIndex(), 1u);
  EXPECT_TRUE(theme->pill()->animation("position"));

  // Either card sends its orientation, the current one too; the host's
  // orientation marks the card after the rebuild.
  EXPECT_TRUE(layout->choices()[0]->isCurrent());
  for (auto [card, orientation] : {std::pair{0, "horizontal"}, {1, "activity-sidebar"}})
    EXPECT_EQ(clicked(layout->choices()[card]),
              (std::vector<NativeValue>{
                  sent("settings", "setTabOrientation", std::string(R"({"orientation":")") + orientation + "\"}")}));
  menuState(R"({"tabOrientation":"vertical"})");
  EXPECT_EQ(layout->superview().get(), menu->flyoutColumn()->content().get());
  EXPECT_TRUE(layout->choices()[1]->isCurrent());
  EXPECT_FALSE(layout->choices()[0]->isCurrent());

  // Without a current profile the colour slider rests.
  queryAnswers[{"profile", "getDeviceProfiles"}] = R"({"currentProfileId":"zz","profiles":[]})";
  menu->profiles().refresh();
  serve();
  EXPECT_FALSE(slider->isEnabled());
}

TEST(SettingsZoomPercent, RoundsHalvesAwayAndClampsWhatDoesNotFit) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double factor;
    std::int64_t percent;
  } cases[] = {
      {1.125, 113},
      {0.9, 90},
      {-0.125, -13},
      {0, 0},
      {std::nan(""), 100},
      {std::numeric_limits<double>::infinity(), 100},
      {-std::numeric_limits<double>::infinity(), 100},
      {1e300, kMax},
      {-1e300, kMin},
      {9.223372036854775807e16, kMax},  // percent 2^63: one past the end
  };
  for (const auto& c : cases) EXPECT_EQ(settingsZoomPercent(c.factor), c.percent) << c.factor;
}

constexpr const char* kBothCards =
    R"({"inviteTitle":"Invite a friend",
        "teamCard":{"organizationId":"o9","title":"Add a team card"},
        "ownCard":{"title":"Add your card","subtitle":"For your own use","refusalMessage":"Cards are refused here"},
        "planConnection":{"title":"Connected plans","plans":["claude_plan","other"]}})";

TEST_F(SettingsFlyouts, TheAccountFlyoutListsBothCardsWithTheirNotesAndRunsTheirActions) {
  queryAnswers[{"billingAccount", "getOverview"}] = kBothCards;
  show();
  openSection("account");
  EXPECT_EQ(flyout(),
            (std::vector<std::string>{"label:ada@example.com", "-", "row:Add a team card", "-", "row:Add your card",
                                      "note:Cards are refused here", "-", "row:My account", "row:Manage credits",
                                      "row:Connected plans", "-", "row:Invite a friend", "-", "row:Sign out"}));
  EXPECT_EQ(flyoutRow("Add your card")->frame().height(), 44);
  EXPECT_EQ(flyoutRow("Add your card")->subtitle(), "For your own use");
  EXPECT_EQ(flyoutRow("Add a team card")->frame().height(), 30);
  EXPECT_EQ(flyoutRow("Invite a friend")->style().kind, NativeMenuRow::Style::Kind::accent);

  // The team card fails: both rows wait while it runs, its note follows it.
  takeCommands();
  flyoutRow("Add a team card")->performClick();
  queue.runUntilIdle();
  EXPECT_EQ(host.queries().back(), sent("billingAccount", "addCard", R"({"organizationId":"o9"})"));
  EXPECT_FALSE(flyoutRow("Add a team card")->isEnabled());
  EXPECT_FALSE(flyoutRow("Add your card")->isEnabled());
  queryAnswers[{"billingAccount", "addCard"}] = R"({"success":false,"error":"Team card declined"})";
  serve();
  EXPECT_TRUE(flyoutRow("Add a team card")->isEnabled());
  EXPECT_EQ(flyout()[3], "note:Team card declined");
  // The own card fails: its refusal, then its error; the team's note is gone.
  queryAnswers[{"billingAccount", "addPersonalCard"}] = R"({"success":false})";
  flyoutRow("Add your card")->performClick();
  serve();
  EXPECT_EQ(flyout(),
            (std::vector<std::string>{"label:ada@example.com", "-", "row:Add a team card", "-", "row:Add your card",
                                      "note:Cards are refused here", "note:Something went wrong. Try again.", "-",
                                      "row:My account", "row:Manage credits", "row:Connected plans", "-",
                                      "row:Invite a friend", "-", "row:Sign out"}));
  for (const auto& v : menu->flyoutColumn()->content()->subviews())
    if (auto note = std::dynamic_pointer_cast<NativeMenuNote>(v)) {
      EXPECT_EQ(light(note->color()), light(ui::Color::systemRed()));
    }
  EXPECT_FALSE(commands().size() && commands().back() == dismiss());
  // A success closes the menu.
  queryAnswers[{"billingAccount", "addPersonalCard"}] = R"({"success":true})";
  takeCommands();
  flyoutRow("Add your card")->performClick();
  serve();
  EXPECT_EQ(commands().back(), dismiss());

  struct Link {
    const char* row;
    const char* url;
  } links[] = {{"My account", "tamsel://settings/account"},
               {"Manage credits", "tamsel://settings/credits#billing"},
               {"Connected plans", "tamsel://settings/ai-provider"}};
  for (const auto& l : links)
    EXPECT_EQ(clicked(flyoutRow(l.row)), (std::vector<NativeValue>{openUrl(l.url), dismiss()}));
  EXPECT_EQ(clicked(flyoutRow("Invite a friend")),
            (std::vector<NativeValue>{sent("settings", "showInvites"), dismiss()}));
}

TEST_F(SettingsFlyouts, WithoutAnOverviewOrAUserTheFlyoutKeepsItsFixedRows) {
  queryAnswers[{"auth", "getIdentity"}] = R"({"user":null})";
  queryAnswers.erase({"billingAccount", "getOverview"});
  show();
  openSection("account");
  EXPECT_EQ(flyout(), (std::vector<std::string>{"label:Account", "-", "row:My account", "row:Manage credits", "-",
                                                "row:Invite friends", "-", "row:Sign out"}));
  EXPECT_EQ(clicked(flyoutRow("Invite friends")),
            (std::vector<NativeValue>{sent("settings", "showInvites"), dismiss()}));
}

TEST_F(SettingsFlyouts, ThePlanLogoIsTheOnePlansIconOrThePairForTwoOrMore) {
  struct Case {
    const char* plans;
    ui::ImagePtr logo;
  } cases[] = {
      {R"([])", NativeIcons::image("varnoa-chat")},
      {R"(["claude_plan"])", NativeIcons::image("claude")},
      {R"(["lumen_plan"])", NativeIcons::image("varnoa-chat")},
      {R"(["a","b"])", PlanLogoPair::image()},
      {R"(["claude_plan","claude_plan","x"])", PlanLogoPair::image()},
  };
  ASSERT_TRUE(PlanLogoPair::image());
  EXPECT_EQ(PlanLogoPair::image(), PlanLogoPair::image());
  show();
  openSection("account");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plans);
    queryAnswers[{"billingAccount", "getOverview"}] =
        std::string(R"({"inviteTitle":"Invite","planConnection":{"title":"Plans","plans":)") + c.plans + "}}";
    host.signal("profile.accountsChanged");
    serve();
    ASSERT_TRUE(flyoutRow("Plans"));
    EXPECT_EQ(flyoutRow("Plans")->rowImage(), c.logo);
    // The tree shows the pair as an image drawn by its handler.
    EXPECT_EQ(dump().dump().find("\"drawnByHandler\":true") != std::string::npos, c.logo == PlanLogoPair::image());
  }
}

TEST_F(SettingsFlyouts, ThePairLogoRecoloursItsFirstMarkWithEachAppearancesForeground) {
  auto pair = PlanLogoPair::image();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->size(), (ui::Size{15, 15}));
  auto view = std::make_shared<ui::ImageView>(ui::Rect{0, 0, 15, 15});
  view->setImage(pair);
  for (auto appearance : {ui::Appearance::aqua(), ui::Appearance::darkAqua()}) {
    SCOPED_TRACE(appearance.isDark() ? "dark" : "light");
    view->setAppearance(appearance);
    auto bitmap = ui::renderView(*view, {.scale = 2});
    ASSERT_EQ(bitmap->width(), 30);
    // The upper left square holds only the first mark (the second covers the
    // lower right one); every opaque pixel of it is the foreground.
    const ui::Rgba ink = tamselForeground().resolved(appearance);
    int opaque = 0;
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 12; ++x) {
        uint32_t p = bitmap->pixel(x, y);
        if ((p >> 24) != 0xFF) continue;
        ++opaque;
        EXPECT_NEAR(((p >> 16) & 0xFF) / 255.0, ink.red, 0.02);
        EXPECT_NEAR((p & 0xFF) / 255.0, ink.blue, 0.02);
      }
    EXPECT_GT(opaque, 10);
    // The lower right corner holds the second mark.
    EXPECT_GT(bitmap->pixel(24, 24) >> 24, 0u);
  }
}

TEST_F(SettingsFlyouts, SigningOutClosesAtOnceAndAFailureBecomesAToast) {
  show();
  openSection("account");
  struct Case {
    const char* answer;
    const char* message;
  } cases[] = {
      {R"({"success":false})", "Could not sign you out."},
      {R"({})", "Could not sign you out."},
      {R"({"success":false,"error":"Session is locked"})", "Session is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(clicked(flyoutRow("Sign out")), std::vector<NativeValue>{dismiss()});
    queue.runUntilIdle();
    EXPECT_EQ(host.queries().back(), sent("auth", "signOut"));
    queryAnswers[{"auth", "signOut"}] = c.answer;
    serve();
    EXPECT_EQ(commands(),
              (std::vector<NativeValue>{sent("notifications", "showCopyToast",
                                             std::string(R"({"message":")") + c.message + R"(","variant":"error"})")}));
  }
}

// The flyouts drawn beside a signed-in main column, each in light and dark.
TEST_F(SettingsFlyouts, Goldens) {
  queryAnswers[{"billingAccount", "getOverview"}] = kBothCards;
  queryAnswers[{"profile", "getDeviceProfiles"}] =
      R"({"currentProfileId":"p1","profiles":[{"id":"p1","name":"Work","color":"blue"},
          {"id":"p2","name":"Home","color":"orange"},{"id":"p3","name":"Play"}]})";
  queryAnswers[{"history", "getRecent"}] = R"({"entries":[
      {"url":"https://www.example.com/","title":"Example Domain"},
      {"url":"https://docs.test/guide","title":"A guide with a rather long title that does not fit"}]})";
  queryAnswers[{"tabs", "getZoom"}] = R"({"factor":1.1,"canZoomIn":false,"canZoomOut":true})";
  stateAnswers[{"shortcuts.list", "app"}] =
      R"({"shortcuts":[{"id":"tab.new","accelerator":"CommandOrControl+T"},{"id":"app.print","accelerator":"CommandOrControl+P"}]})";
  window->setFrame({0, 0, 800, 600});
  controller->view()->setFrame({0, 0, 800, 600});
  show();
  for (const char* section :
       {"account", "profiles", "tabs", "bookmarks", "history", "extensions", "appearance", "tools", "help"}) {
    SCOPED_TRACE(section);
    openSection(section);
    if (std::string_view(section) == "appearance") {
      // The second layout card under the pointer, its lift finished.
      for (const auto& v : menu->flyoutColumn()->content()->subviews())
        if (auto layout = std::dynamic_pointer_cast<SettingsLayoutPicker>(v)) hover(layout->choices()[1]);
      advance(0.5);
    }
    expectGoldens(std::string("settings-flyout-") + section);
  }
  openSection("tools", true);
  expectGoldens("settings-flyout-save-share");
}

}  // namespace
}  // namespace tamsel_ui
