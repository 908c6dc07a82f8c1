#include "TamselUI/surfaces/settings-options/ShortcutsState.hpp"

#include <gtest/gtest.h>

#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

namespace tamsel_ui {
namespace {

TEST(ShortcutLabel, ModifiersBecomeSymbolsInShiftControlOptionCommandOrder) {
  struct Case {
    const char* accelerator;
    const char* label;
  } cases[] = {
      {"CommandOrControl+Shift+T", "⇧⌘T"},
      {"Alt+Cmd+I", "⌥⌘I"},
      {"F11", "F11"},
      {"Ctrl+Tab", "⌃Tab"},
      {"Hyper+Shift+X", "⇧HyperX"},
      {"cmd+k", "cmdk"},  // names match exactly
      {"Cmd+Command+K", "⌘⌘K"},
      {"Cmd+Alt+Ctrl+Shift+Q", "⇧⌃⌥⌘Q"},
      {"Meta+Hyper+Super+Option+A", "⌥⌘MetaHyperA"},  // unknown names keep their order, after the symbols
      {"Cmd++K", "⌘K"},
      {"Shift+", "Shift"},  // the last piece is the key, whatever it says
      {"+", ""},
      {"", ""},
      {"CmdOrCtrl+Control+Option+Super+ß", "⌃⌥⌘⌘ß"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortcutLabel(c.accelerator), c.label) << c.accelerator;
}

struct Shortcuts : ::testing::Test, testing::FakeHost {
  void SetUp() override { start(); }
};

TEST_F(Shortcuts, EachListReplacesTheLabelsWhole) {
  auto shortcuts = ShortcutsState::make(bridge);
  EXPECT_TRUE(take().empty());
  shortcuts->connect();
  EXPECT_EQ(take(), std::vector<NativeValue>{testing::json(
                        R"({"kind":"state","action":"subscribe","topic":"shortcuts.list","key":"app"})")});
  int changes = 0;
  auto watch = shortcuts->objectWillChange().subscribe([&] { ++changes; });

  state("shortcuts.list", "app",
        R"({"shortcuts":[{"id":"nav.downloads","accelerator":"CmdOrCtrl+Shift+J"},
                         {"id":"tab.new","accelerator":""},
                         {"accelerator":"Cmd+X"},
                         {"id":"bad","accelerator":7},
                         {"id":"tab.new","accelerator":"Cmd+T"}]})");
  EXPECT_EQ(shortcuts->labels.get(), (ShortcutsState::Labels{{"nav.downloads", "⇧⌘J"}, {"tab.new", "⌘T"}}));
  state("shortcuts.list", "app", R"({"shortcuts":[{"id":"tab.new","accelerator":""}]})");
  EXPECT_EQ(shortcuts->labels.get(), (ShortcutsState::Labels{{"tab.new", ""}}));
  state("shortcuts.list", "app", R"({"other":[]})");
  EXPECT_TRUE(shortcuts->labels->empty());
  state("shortcuts.list", "app", R"({"other":[ ]})");  // an equal map is still announced
  EXPECT_EQ(changes, 4);

  shortcuts->connect();  // replaces its one subscription, and is handed the held list at once
  EXPECT_EQ(changes, 5);
  state("shortcuts.list", "app", R"({"shortcuts":[{"id":"a","accelerator":"Alt+A"}]})");
  EXPECT_EQ(changes, 6);
  shortcuts->disconnect();
  state("shortcuts.list", "app", R"({"shortcuts":[]})");
  EXPECT_EQ(shortcuts->labels.get(), (ShortcutsState::Labels{{"a", "⌥A"}}));
}

}  // namespace
}  // namespace tamsel_ui
