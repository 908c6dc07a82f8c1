#include "TamselUI/kit/NativeViewSet.hpp"

#include <gtest/gtest.h>

#include <set>

#include "TamselUI/kit/NativeSurface.hpp"
#include "platform/ui/controls/text_field.hpp"

namespace tamsel_ui {
namespace {

struct NativeViewSetTest : ::testing::Test {
  std::shared_ptr<NativeFlippedView> parent = std::make_shared<NativeFlippedView>();
  NativeViewSet set{parent};
  int made = 0;

  std::shared_ptr<ui::View> view(const std::string& key) {
    return set.view<NativeFlippedView>(key, [&] {
      ++made;
      return std::make_shared<NativeFlippedView>();
    });
  }
  std::vector<std::shared_ptr<ui::View>> pass(const std::vector<std::string>& keys) {
    set.begin();
    std::vector<std::shared_ptr<ui::View>> out;
    for (const auto& k : keys) out.push_back(view(k));
    set.end();
    return out;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : set.views()) out.push_back(k);
    return out;
  }
};

TEST_F(NativeViewSetTest, ASecondPassInAnotherOrderReordersTheSameViews) {
  auto first = pass({"a", "b"});
  auto second = pass({"b", "a"});
  EXPECT_EQ(made, 2);
  EXPECT_EQ(second[0], first[1]);
  EXPECT_EQ(second[1], first[0]);
  EXPECT_EQ(parent->subviews(), second);
}

TEST_F(NativeViewSetTest, RepeatedKeysAreNumberedAndTheSurplusLeaves) {
  auto first = pass({"k", "k", "k"});
  EXPECT_EQ(keys(), (std::vector<std::string>{"k", "k#1", "k#2"}));
  auto second = pass({"k", "k"});
  EXPECT_EQ(made, 3);
  EXPECT_EQ(second, (std::vector<std::shared_ptr<ui::View>>{first[0], first[1]}));
  EXPECT_FALSE(first[2]->superview());
  EXPECT_EQ(parent->subviews(), second);
}

TEST_F(NativeViewSetTest, UnmanagedSubviewsStayBelowAndAnUnchangedPassKeepsTheList) {
  auto own = std::make_shared<NativeFlippedView>();
  parent->addSubview(own);
  auto first = pass({"a", "b"});
  EXPECT_EQ(parent->subviews(), (std::vector<std::shared_ptr<ui::View>>{own, first[0], first[1]}));
  auto before = parent->subviews();
  pass({"a", "b"});
  EXPECT_EQ(parent->subviews(), before);
  EXPECT_EQ(made, 2);
  // A managed view taken out of the parent is put back.
  first[0]->removeFromSuperview();
  pass({"a", "b"});
  EXPECT_EQ(parent->subviews(), before);
}

TEST_F(NativeViewSetTest, AnotherViewClassUnderAKeyReplacesTheView) {
  auto first = pass({"a"});
  set.begin();
  auto label = set.view<ui::TextField>("a", [] { return ui::TextField::labelWithString("x"); });
  set.end();
  EXPECT_NE(std::static_pointer_cast<ui::View>(label), first[0]);
  EXPECT_FALSE(first[0]->superview());
  EXPECT_EQ(parent->subviews(), (std::vector<std::shared_ptr<ui::View>>{label}));
}

// A literal key that looks like a numbered repeat never shares a view with one.
TEST_F(NativeViewSetTest, ALiteralNumberedKeyNeverClashesWithARepeat) {
  for (const auto& order : {std::vector<std::string>{"row:Work", "row:Work", "row:Work#1"},
                            std::vector<std::string>{"row:Work#1", "row:Work", "row:Work"}}) {
    SCOPED_TRACE(order[0]);
    set.removeAll();
    made = 0;
    auto first = pass(order);
    std::set<std::shared_ptr<ui::View>> distinct(first.begin(), first.end());
    EXPECT_EQ(distinct.size(), 3u);
    EXPECT_EQ(parent->subviews(), first);
    EXPECT_EQ(pass(order), first);
    EXPECT_EQ(made, 3);
  }
}

TEST_F(NativeViewSetTest, RemoveAllDropsEveryViewAndAGoneParentOnlyForgets) {
  auto first = pass({"a", "b"});
  set.removeAll();
  EXPECT_TRUE(parent->subviews().empty());
  EXPECT_NE(pass({"a"})[0], first[0]);
  parent.reset();
  set.begin();
  auto orphan = view("c");
  set.end();
  EXPECT_TRUE(orphan && !orphan->superview());
  EXPECT_EQ(keys(), (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace tamsel_ui
