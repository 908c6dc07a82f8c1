#include "TamselUI/surfaces/settings-options/SettingsState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

namespace tamsel_ui {
namespace {

struct Settings : ::testing::Test, testing::FakeHost {
  std::shared_ptr<SettingsState> settings;
  void SetUp() override {
    start();
    settings = SettingsState::make(bridge);
  }
  void TearDown() override {
    bridge->close();
    queue.runUntilIdle();
  }
  std::vector<NativeValue> commands() const {
    std::vector<NativeValue> out;
    for (const auto& m : sent)
      if (m["kind"].string() == "command") out.push_back(m["command"]);
    return out;
  }
};

TEST_F(Settings, TopicValuesAndTheirDefaults) {
  EXPECT_EQ(settings->theme.get(), "system");
  EXPECT_EQ(settings->bookmarksBar.get(), "never");
  EXPECT_FALSE(settings->adBlockEnabled.get());
  EXPECT_TRUE(settings->useProfileColorTheme.get());
  settings->connect();
  queue.runUntilIdle();
  EXPECT_EQ(requests("query"), std::vector<std::string>{"settings.getAppearance"});

  struct Case {
    const char* topic;
    const char* key;
    const char* body;
    std::string theme;
    std::string bookmarksBar;
    bool adBlockEnabled;
    bool useProfileColorTheme;
  } cases[] = {
      {"ui.theme", "w1", R"({"preference":"dark"})", "dark", "never", false, true},
      {"ui.theme", "w1", R"({"preference":"sepia"})", "sepia", "never", false, true},  // kept unchanged
      {"ui.theme", "w1", R"({"resolved":"dark"})", "system", "never", false, true},
      {"settings.global", "global", R"({"bookmarks-bar-visibility":"always"})", "system", "always", false, true},
      {"settings.global", "global", R"({"bookmarks-bar-visibility":"always","useProfileColorTheme":false})", "system",
       "always", false, false},
      {"settings.global", "global", R"({"bookmarks-bar-visibility":true,"useProfileColorTheme":"no"})", "system",
       "never", false, true},
      {"profile.adBlock", "w1", R"({"state":{"kind":"disabled"}})", "system", "never", false, true},
      {"profile.adBlock", "w1", R"({"state":{"kind":"site-paused"}})", "system", "never", true, true},
      {"profile.adBlock", "w1", R"({"state":{"kind":"disabled"},"x":1})", "system", "never", false, true},
      {"profile.adBlock", "w1", R"({"enabled":false})", "system", "never", true, true},
      {"settings.global", "global", R"({"useProfileColorTheme":false})", "system", "never", true, false},
      {"ui.theme", "w1", "not json", "system", "never", true, false},
      {"settings.global", "global", "not json", "system", "never", true, true},
      {"profile.adBlock", "w1", R"({"state":{"kind":"disabled"}})", "system", "never", false, true},
      {"profile.adBlock", "w1", "not json", "system", "never", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " " + c.body);
    state(c.topic, c.key, c.body);
    EXPECT_EQ(settings->theme.get(), c.theme);
    EXPECT_EQ(settings->bookmarksBar.get(), c.bookmarksBar);
    EXPECT_EQ(settings->adBlockEnabled.get(), c.adBlockEnabled);
    EXPECT_EQ(settings->useProfileColorTheme.get(), c.useProfileColorTheme);
  }
  // None of them fetched the appearance again.
  queue.runUntilIdle();
  EXPECT_EQ(requests("query").size(), 1u);

  // A value the bridge already holds applies during the next connect; the
  // properties keep their values across a disconnect.
  state("ui.theme", "w1", R"({"preference":"light"})");
  settings->disconnect();
  EXPECT_EQ(settings->theme.get(), "light");
  auto other = SettingsState::make(bridge);
  auto keep = bridge->subscribe("ui.theme", "w1", [](const NativeValue&) {});
  state("ui.theme", "w1", R"({"preference":"dark"})");
  other->connect();
  EXPECT_EQ(other->theme.get(), "dark");
}

TEST_F(Settings, ASecondConnectHoldsEachTopicOnce) {
  settings->connect();
  settings->connect();
  int changes = 0;
  auto watch = settings->objectWillChange().subscribe([&] { ++changes; });
  state("ui.theme", "w1", R"({"preference":"dark"})");
  EXPECT_EQ(changes, 1);
}

TEST_F(Settings, ChangesShowAtOnceExceptTheAdBlocker) {
  settings->connect();
  take();
  settings->toggleBookmarksBar();
  EXPECT_EQ(settings->bookmarksBar.get(), "always");
  settings->toggleBookmarksBar();
  EXPECT_EQ(settings->bookmarksBar.get(), "never");
  state("settings.global", "global", R"({"bookmarks-bar-visibility":"when-pinned"})");
  settings->toggleBookmarksBar();
  EXPECT_EQ(settings->bookmarksBar.get(), "always");

  settings->setTheme("system");  // the current theme: nothing
  settings->setTheme("dark");
  EXPECT_EQ(settings->theme.get(), "dark");
  settings->toggleAdBlock();
  settings->toggleAdBlock();
  EXPECT_FALSE(settings->adBlockEnabled.get());
  settings->setOrientation("vertical");

  using testing::json;
  EXPECT_EQ(commands(),
            (std::vector<NativeValue>{
                json(R"({"domain":"settings","action":"setGlobal",
                         "payload":{"key":"bookmarks-bar-visibility","value":"always"}})"),
                json(R"({"domain":"settings","action":"setGlobal",
                         "payload":{"key":"bookmarks-bar-visibility","value":"never"}})"),
                json(R"({"domain":"settings","action":"setGlobal",
                         "payload":{"key":"bookmarks-bar-visibility","value":"always"}})"),
                json(R"({"domain":"settings","action":"setTheme","payload":{"theme":"dark"}})"),
                json(R"({"domain":"profile","action":"setAdBlocker","payload":{"enabled":true}})"),
                json(R"({"domain":"profile","action":"setAdBlocker","payload":{"enabled":true}})"),
                json(R"({"domain":"settings","action":"setTabOrientation","payload":{"orientation":"vertical"}})"),
            }));
  queue.runUntilIdle();
  EXPECT_EQ(requests("query").size(), 1u);  // the connect's own fetch only
}

}  // namespace
}  // namespace tamsel_ui
