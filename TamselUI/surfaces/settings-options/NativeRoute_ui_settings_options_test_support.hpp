#pragma once
// The main menu's test fixture, shared by the tests of its frame and of its
// flyouts: the menu made through its controller over the fake host, which
// answers every query the menu asks with a signed-in user, credits, one
// profile, an appearance with two colours, empty history, a savable page
// and 100 % zoom; and the helpers that find rows, move the pointer and
// collect what the menu sends.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "TamselUI/surfaces/settings-options/NativeRoute_ui_settings_options.hpp"
#include "TamselUI/surfaces/settings-options/SettingsAccountRow.hpp"

namespace tamsel_ui::testing {

inline const std::string kSignedIn = R"({"user":{"id":"u1","email":"ada@example.com","fullName":"Ada Lovelace"}})";
inline const std::string kCredits =
    R"({"status":"current","balance":{"remaining":"40","total":"100","percentage":40}})";
inline const std::string kColors =
    R"([{"id":"orange","label":"Orange","light":"#E06010","dark":"#F08030","chromeLight":"#FBE9DD","chromeDark":"#4A3020",
         "previewLight":"#F7DCC8","previewDark":"#3A2418"},
        {"id":"blue","label":"Blue","light":"#1060E0","dark":"#3080F0","chromeLight":"#DDE9FB","chromeDark":"#20304A",
         "previewLight":"#C8DCF7","previewDark":"#18243A"}])";

inline std::string appearance(const std::string& colors) {
  return R"({"isDevelopment":false,"theme":"system","tabOrientation":"horizontal","isIncognito":false,"colors":)" +
         colors + "}";
}

inline NativeValue dismiss() {
  return json(R"({"domain":"ui","action":"nativeComponentInteraction","payload":{"kind":"dismiss"}})");
}

inline NativeValue openUrl(const std::string& url) {
  return json(R"({"domain":"tabs","action":"openUrl","payload":{"url":")" + url +
              R"(","source":"menu","disposition":"foreground-new","userInitiated":true}})");
}

struct SettingsMenuTest : SurfaceTest {
  using Menu = NativeRoute_ui_settings_options;

  std::shared_ptr<Menu> menu;

  void SetUp() override {
    SurfaceTest::SetUp();
    queryAnswers = {
        {{"auth", "getIdentity"}, kSignedIn},
        {{"billingAccount", "getOverview"}, R"({"inviteTitle":"Invite"})"},
        {{"billingAccount", "getCreditOverview"}, kCredits},
        {{"profile", "getDeviceProfiles"},
         R"({"currentProfileId":"p1","profiles":[{"id":"p1","name":"Work","color":"blue"}]})"},
        {{"settings", "getAppearance"}, appearance(kColors)},
        {{"history", "getRecent"}, R"({"entries":[]})"},
        {{"tabs", "getActivePage"}, R"({"url":"https://a.test/","title":"A","canSave":true})"},
        {{"tabs", "getZoom"}, R"({"factor":1,"canZoomIn":true,"canZoomOut":true})"},
    };
    menu = open<Menu>("/ui/settings-options", {642, 640});
    ASSERT_TRUE(menu);
  }

  void show() {
    present();
    ASSERT_TRUE(controller->focus());
    takeCommands();
  }

  static std::shared_ptr<NativeMenuRow> rowIn(const NativeMenuColumn& column, std::string_view title) {
    for (const auto& r : column.menuRows())
      if (r->label() == title) return r;
    return nullptr;
  }
  std::shared_ptr<NativeMenuRow> mainRow(std::string_view title) { return rowIn(*menu->mainColumn(), title); }
  std::shared_ptr<SettingsAccountRow> accountRow() {
    const auto& rows = menu->mainColumn()->menuRows();
    return rows.empty() ? nullptr : std::dynamic_pointer_cast<SettingsAccountRow>(rows.front());
  }

  // A real pointer move onto the row's middle.
  void hover(const std::shared_ptr<NativeMenuRow>& row) {
    ASSERT_TRUE(row);
    ui::Point p = row->convertPointTo({row->bounds().midX(), row->bounds().midY()}, nullptr);
    if (p == ui::Application::shared().mouseLocation()) p.x += 1;
    window->sendEvent(ui::Event::mouse(ui::EventType::mouseMoved, p, window));
  }
  void pointerAway() { window->sendEvent(ui::Event::mouse(ui::EventType::mouseMoved, {3, 3}, window)); }

  void menuState(const std::string& body) { state("ui.settingsMenu", "w1", body); }

  int separators() {
    int n = 0;
    for (const auto& v : menu->mainColumn()->content()->subviews()) n += v->className() == "NativeMenuSeparator";
    return n;
  }
  std::vector<NativeValue> sizes() {
    std::vector<NativeValue> out;
    for (const auto& c : commands())
      if (c["action"].string() == "setComponentSize") out.push_back(c["payload"]);
    return out;
  }
  std::shared_ptr<NativeMenuLabel> labelWithText(std::string_view text) {
    for (const auto& v : menu->mainColumn()->content()->subviews())
      if (auto l = std::dynamic_pointer_cast<NativeMenuLabel>(v); l && l->text() == text) return l;
    return nullptr;
  }
  // What a column shows, top to bottom: "row:" and a row's label, "label:"
  // and "note:" with their texts, "-" for a separator, else the class name.
  static std::vector<std::string> outline(const NativeMenuColumn& column) {
    std::vector<std::shared_ptr<ui::View>> views = column.content()->subviews();
    std::stable_sort(views.begin(), views.end(),
                     [](const auto& a, const auto& b) { return a->frame().minY() < b->frame().minY(); });
    std::vector<std::string> out;
    for (const auto& v : views) {
      if (auto r = std::dynamic_pointer_cast<NativeMenuRow>(v))
        out.push_back("row:" + r->label());
      else if (auto l = std::dynamic_pointer_cast<NativeMenuLabel>(v))
        out.push_back("label:" + l->text());
      else if (auto n = std::dynamic_pointer_cast<NativeMenuNote>(v))
        out.push_back("note:" + n->text());
      else if (v->className() == "NativeMenuSeparator")
        out.push_back("-");
      else
        out.push_back(v->className());
    }
    return out;
  }
  std::vector<NativeValue> clicked(const std::shared_ptr<NativeMenuRow>& row) {
    takeCommands();
    EXPECT_TRUE(row);
    if (row) row->performClick();
    return takeCommands();
  }
};

}  // namespace tamsel_ui::testing
