#include "TamselUI/SettingsAppearanceControls.hpp"

#include <gtest/gtest.h>

#include "TamselUI/NativeControls_test_support.hpp"

namespace tamsel_ui {
namespace {

struct PickerTest : testing::KitTest {};

TEST_F(PickerTest, Builds) {
  auto picker = SettingsThemePicker::make("dark", nullptr);
  EXPECT_EQ(picker->pillIndex(), 1u);
}

}  // namespace
}  // namespace tamsel_ui
