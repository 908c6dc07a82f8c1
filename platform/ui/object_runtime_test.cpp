// The delegate's method table: inherited methods are found, replaced in the
// class that defines them and put back; activities reach whatever is there.
#include "platform/ui/object_runtime.hpp"

#include <gtest/gtest.h>

#include "platform/ui/test_support.hpp"
#include "platform/ui/window.hpp"

namespace ui {
namespace {

int ownCalls = 0;
int replacementCalls = 0;

bool Own(ApplicationDelegate&, Application&, const UserActivity&, const RestorationHandler&) {
  return ++ownCalls, true;
}
bool Replacement(ApplicationDelegate&, Application&, const UserActivity& a, const RestorationHandler&) {
  ++replacementCalls;
  return a.activityType == "wanted";
}

class ObjectRuntimeTest : public testing::UiTest {};

TEST_F(ObjectRuntimeTest, InheritedMethodsAreFoundReplacedAndPutBack) {
  auto base = std::make_shared<ObjectClass>("Base");
  auto derived = std::make_shared<ObjectClass>("Derived", base);
  base->addMethod(kContinueUserActivitySelector, toImp(&Own));
  EXPECT_FALSE(derived->instanceMethod(kWillContinueUserActivitySelector));
  Method* method = derived->instanceMethod(kContinueUserActivitySelector);
  ASSERT_TRUE(method);
  EXPECT_EQ(method, base->instanceMethod(kContinueUserActivitySelector));

  auto& app = Application::shared();
  EXPECT_FALSE(app.continueUserActivity({"wanted", {}})) << "no delegate";
  app.setDelegate(std::make_shared<ApplicationDelegate>(derived));
  EXPECT_TRUE(app.continueUserActivity({"other", {}}));
  Imp previous = ObjectClass::setImplementation(*method, toImp(&Replacement));
  EXPECT_EQ(previous, toImp(&Own));
  EXPECT_FALSE(app.continueUserActivity({"other", {}}));
  EXPECT_TRUE(app.continueUserActivity({"wanted", {}}));
  ObjectClass::setImplementation(*method, previous);
  EXPECT_TRUE(app.continueUserActivity({"other", {}}));
  EXPECT_EQ(ownCalls, 2);
  EXPECT_EQ(replacementCalls, 2);
}

}  // namespace
}  // namespace ui
