#include <gtest/gtest.h>

#include "TamselUI/kit/NativeSurface_test_support.hpp"
#include "TamselUI/surfaces/find-on-page/NativeRoute_ui_find_on_page.hpp"
#include "platform/ui/controls/field_editor.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

std::string presentation(int generation, int focus, const std::string& query, int seed) {
  return R"({"generation":)" + std::to_string(generation) + R"(,"focus":)" + std::to_string(focus) + R"(,"query":")" +
         query + R"(","selectionSeed":)" + std::to_string(seed) + "}";
}

NativeValue find(const std::string& query, const std::string& action) {
  return json(R"({"domain":"ui","action":"findOnPage","payload":{"generation":1,"query":")" + query +
              R"(","action":")" + action + "\"}}");
}

const NativeValue kClose = json(R"({"domain":"ui","action":"closeFindOnPage","payload":{"generation":1}})");

struct FindBar : testing::SurfaceTest {
  std::shared_ptr<NativeRoute_ui_find_on_page> bar;

  void SetUp() override {
    SurfaceTest::SetUp();
    bar = open<NativeRoute_ui_find_on_page>("/ui/find-on-page", {400, 92});
    ASSERT_TRUE(bar);
    present();
    // A new find session focuses the field.
    state("ui.findOnPage", "w1:l1", presentation(1, 0, "", 0));
    ASSERT_TRUE(editing());
    takeCommands();
  }

  std::shared_ptr<ui::FieldEditor> editing() {
    auto editor = bar->input()->currentEditor();
    return editor && window->firstResponder() == editor ? editor : nullptr;
  }
  void type(const std::string& text) {
    for (char c : text) {
      key(0, std::string(1, c));
      advance(0.02);
    }
  }
  void results(const std::string& query, const std::string& results) {
    state("chat.pageFindResults", "l1", R"({"query":")" + query + R"(","results":)" + results + "}");
  }
  // Drawn with the field at rest: the platform's field editor draws nothing
  // of its own, so the field shows its text (or placeholder) only then.
  void goldens(const std::string& name) {
    window->makeFirstResponder(nullptr);
    expectGoldens(name);
    window->makeFirstResponder(bar->input());
  }
  std::vector<NativeValue> commandsAfter(double seconds) {
    advance(seconds);
    return takeCommands();
  }
};

TEST_F(FindBar, TypingSearchesOnce60msAfterTheLastKeyAndNotWhileComposing) {
  type("abc");
  EXPECT_TRUE(commands().empty());
  advance(0.039);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(commandsAfter(0.002), std::vector<NativeValue>{find("abc", "search")});
  EXPECT_TRUE(commandsAfter(1).empty());

  auto editor = editing();
  ASSERT_TRUE(editor);
  editor->setMarkedText(u"か", {1, 0});
  editor->setMarkedText(u"かな", {2, 0});
  EXPECT_TRUE(commandsAfter(1).empty());
  editor->insertText(u"仮名");
  EXPECT_EQ(commandsAfter(0.061), std::vector<NativeValue>{find("abc仮名", "search")});
}

TEST_F(FindBar, TheCountReadsTheResultsOrRetry) {
  type("abc");
  advance(0.1);
  EXPECT_EQ(bar->count()->label(), "0/0");
  EXPECT_FALSE(bar->previous()->isEnabled());
  results("abc", R"({"amountResults":12,"activeMatch":3})");
  EXPECT_EQ(bar->count()->label(), "3/12");
  EXPECT_EQ(bar->count()->accessibilityLabel(), "3 of 12 matches");
  EXPECT_EQ(bar->count()->accessibilityRole(), "AXStaticText");
  EXPECT_FALSE(bar->count()->isEnabled());
  EXPECT_TRUE(bar->previous()->isEnabled());
  EXPECT_TRUE(bar->next()->isEnabled());
  goldens("find-bar-count");

  results("abc", R"({"amountResults":12,"activeMatch":3,"searching":true})");
  EXPECT_EQ(bar->count()->toolTip(), "Searching...");
  results("abc", R"({"amountResults":12,"activeMatch":3,"searching":true,"error":""})");
  EXPECT_EQ(bar->count()->label(), "Retry");
  EXPECT_EQ(bar->count()->accessibilityLabel(), "Retry search");
  EXPECT_EQ(bar->count()->accessibilityRole(), "AXButton");
  EXPECT_EQ(bar->count()->toolTip(), "Search could not finish. Try the search again.");
  EXPECT_TRUE(bar->next()->isEnabled());
  goldens("find-bar-retry");
  takeCommands();
  bar->count()->performClick();
  EXPECT_EQ(takeCommands(), std::vector<NativeValue>{find("abc", "search")});
}

TEST_F(FindBar, CountsAreTruncatedAndRangeChecked) {
  type("abc");
  struct Case {
    const char* results;
    const char* label;
  };
  for (const auto& [body, label] :
       {Case{R"({"amountResults":12.9,"activeMatch":-0.5})", "0/12"},
        Case{R"({"amountResults":1e300,"activeMatch":-1e300})", "-9223372036854775808/9223372036854775807"},
        Case{R"({"amountResults":9223372036854775807,"activeMatch":1})", "1/9223372036854775807"},
        Case{R"({"amountResults":"12","activeMatch":3})", "0/0"}}) {
    results("abc", body);
    EXPECT_EQ(bar->count()->label(), label) << body;
  }
}

TEST_F(FindBar, ReturnStepsShiftReturnGoesBackAndAnEarlyReturnSearches) {
  type("abc");
  key(ui::keys::returnKey);
  EXPECT_EQ(takeCommands(), std::vector<NativeValue>{find("abc", "search")});
  key(ui::keys::returnKey);
  key(ui::keys::returnKey, {}, ui::modifierShift);
  EXPECT_EQ(takeCommands(), (std::vector<NativeValue>{find("abc", "next"), find("abc", "previous")}));
  EXPECT_TRUE(commandsAfter(1).empty());
}

TEST_F(FindBar, EscapeInTheFieldAndOnTheSurfaceAsksTheHostToClose) {
  type("a");
  key(ui::keys::escape);
  EXPECT_EQ(commandsAfter(1), std::vector<NativeValue>{kClose});  // and the owed search is dropped
  ASSERT_TRUE(window->makeFirstResponder(bar));
  takeCommands();
  key(ui::keys::escape);
  key(ui::keys::leftArrow);
  EXPECT_EQ(commandsAfter(0), (std::vector<NativeValue>{kClose, kClose}));
}

TEST_F(FindBar, FocusRequestsSelectEverythingButASeedNeverOverridesTyping) {
  type("abc");
  window->makeFirstResponder(nullptr);
  state("ui.findOnPage", "w1:l1", presentation(1, 0, "", 0));  // the same numbers: nothing moves
  EXPECT_FALSE(editing());
  state("ui.findOnPage", "w1:l1", presentation(1, 1, "", 0));
  auto editor = editing();
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->selectedRange(), (ui::TextRange{0, 3}));
  EXPECT_EQ(bar->input()->stringValue(), "abc");

  editor->setSelectedRange({3, 0});
  type("d");
  editor->setSelectedRange({4, 0});
  state("ui.findOnPage", "w1:l1", presentation(1, 1, "seeded", 1));
  EXPECT_EQ(bar->input()->stringValue(), "abcd");
  EXPECT_EQ(editor->selectedRange(), (ui::TextRange{4, 0}));
  EXPECT_EQ(editing(), editor);
}

TEST_F(FindBar, TheFieldNarrowsOnceThereIsAQueryAndTabReachesPrevious) {
  EXPECT_EQ(bar->input()->frame().width(), 292);
  EXPECT_TRUE(bar->count()->isHidden());
  EXPECT_EQ(bar->rows(), std::vector<std::shared_ptr<NativeMenuRow>>{bar->close()});
  goldens("find-bar-empty");
  ASSERT_TRUE(editing());
  type("abc");
  EXPECT_EQ(bar->input()->frame().width(), 168);
  EXPECT_EQ(bar->input()->frame().minX(), 12);
  EXPECT_FALSE(bar->count()->isHidden());
  results("abc", R"({"amountResults":2,"activeMatch":1})");
  key(ui::keys::tab);
  EXPECT_EQ(window->firstResponder(), bar->previous());
  key(ui::keys::tab);
  EXPECT_EQ(window->firstResponder(), bar->next());
}

TEST_F(FindBar, ReloadStateCarriesTheSelectionAndRestoresItClamped) {
  type("abc");
  editing()->setSelectedRange({1, 1});
  auto saved = bar->reloadState();
  EXPECT_EQ(saved["focused"], json("true"));
  EXPECT_EQ(saved["selectionStart"], json("1"));
  EXPECT_EQ(saved["selectionLength"], json("1"));
  EXPECT_EQ(saved["state"]["query"], json(R"("abc")"));

  struct Case {
    const char* selection;
    ui::TextRange selected;
  };
  for (const auto& [selection, selected] :
       {Case{R"("selectionStart":2,"selectionLength":100)", {2, 1}}, Case{R"("selectionStart":1e300)", {3, 0}},
        Case{R"("selectionStart":-4,"selectionLength":1.9)", {0, 1}},
        Case{R"("selectionStart":"2","selectionLength":1e300)", {0, 3}}}) {
    SCOPED_TRACE(selection);
    window->makeFirstResponder(nullptr);
    bar->restoreReloadState(json(R"({"state":{"generation":1,"query":"abc","typed":true,"pending":false},)" +
                                 std::string(selection) + R"(,"focused":true})"));
    serve();
    auto editor = editing();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->selectedRange(), selected);
  }
  window->makeFirstResponder(nullptr);
  bar->restoreReloadState(json(R"({"state":{"generation":1,"query":"xyz"},"focused":"yes"})"));
  serve();
  EXPECT_FALSE(editing());
  EXPECT_EQ(bar->input()->stringValue(), "xyz");
}

}  // namespace
}  // namespace tamsel_ui
