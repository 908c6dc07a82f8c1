// The surface harness itself: what it answers from its tables, and the
// window it draws at a backing scale.
#include <gtest/gtest.h>

#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/NativeSurface_test_support.hpp"

namespace tamsel_ui {
namespace {

using testing::json;

struct Harness : testing::SurfaceTest {};

TEST_F(Harness, AnswersQueriesStatesAndImagesFromItsTables) {
  queryAnswers[{"history", "getRecent"}] = R"({"entries":[]})";
  stateAnswers[{"ui.theme", "w1"}] = R"({"resolvedTheme":"dark"})";
  images["a.png"] = testing::pngOf(4, 4);
  auto surface = open<NativeMenuSurface>("/ui/bookmark-editor", {100, 50});
  ASSERT_TRUE(surface);
  present();
  EXPECT_TRUE(surface->effectiveAppearance().isDark());  // the subscription was answered

  std::vector<std::string> answers;
  auto bridge = controller->bridge();
  for (const char* action : {"getRecent", "getNothing"})
    bridge->query("history", action, {}, [&](NativeQueryResult<NativeValue> r) {
      if (!r) return answers.push_back("error: " + r.error().description());
      auto text = r->encoded();
      answers.push_back(text ? *text : "?");
    });
  std::vector<std::optional<std::size_t>> fetched;
  for (const char* url : {"a.png", "b.png"})
    bridge->image(url, [&](std::optional<NativeBridge::Bytes> bytes) {
      fetched.push_back(bytes ? std::optional(bytes->size()) : std::nullopt);
    });
  serve();
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"entries":[]})", "error: no answer"}));
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0], images["a.png"].size());
  EXPECT_EQ(fetched[1], std::nullopt);
}

TEST_F(Harness, RendersAtTheWindowsBackingScale) {
  ASSERT_TRUE(open<NativeMenuSurface>("/ui/bookmark-editor", {100, 50}, 2));
  present();
  auto picture = render(true);
  EXPECT_EQ(picture->width(), 200);
  EXPECT_EQ(picture->height(), 100);
  EXPECT_TRUE(controller->view()->effectiveAppearance().isDark());
}

}  // namespace
}  // namespace tamsel_ui
