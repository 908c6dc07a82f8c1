// The command line and the progress curve of Tamsel Update.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/update-progress/arguments.hpp"
#include "updater/update-progress/placement.hpp"
#include "updater/update-progress/progress_curve.hpp"

namespace update_progress {
namespace {

std::vector<std::string> line(std::vector<std::pair<std::string, std::string>> changes) {
  std::vector<std::pair<std::string, std::string>> pairs = {{"--session", "/tmp/s"},    {"--parent-pid", "42"},
                                                            {"--app", "/A/Tamsel.app"}, {"--center-x", "100.5"},
                                                            {"--center-y", "-20"},      {"--appearance", "light"}};
  for (const auto& [key, value] : changes) {
    bool found = false;
    for (auto& pair : pairs) {
      if (pair.first == key) {
        pair.second = value;
        found = true;
      }
    }
    if (!found) pairs.emplace_back(key, value);
  }
  std::vector<std::string> argv{"Tamsel Update"};
  for (const auto& [key, value] : pairs) {
    argv.push_back(key);
    argv.push_back(value);
  }
  return argv;
}

TEST(Arguments, AValidLineAndItsFields) {
  auto parsed = parse(line({{"--version", "2.0.1"}, {"--unknown", "ignored"}, {"--appearance", "dark"}}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sessionPath, "/tmp/s");
  EXPECT_EQ(parsed->parentPID, 42);
  EXPECT_EQ(parsed->appPath, "/A/Tamsel.app");
  EXPECT_EQ(parsed->center, (Point{100.5, -20}));
  EXPECT_TRUE(parsed->isDark);
  EXPECT_EQ(parsed->version, "2.0.1");
  EXPECT_EQ(parse(line({}))->version, "");
  EXPECT_EQ(parse(line({{"--session", "--looks-like-a-key"}}))->sessionPath, "--looks-like-a-key");
  EXPECT_EQ(parse(line({{"--parent-pid", "+2147483647"}}))->parentPID, 2147483647);
}

TEST(Arguments, BadLinesAreRefused) {
  std::vector<std::vector<std::string>> bad = {
      {"Tamsel Update"},
      {"Tamsel Update", "--session"},
      line({{"--parent-pid", "0"}}),
      line({{"--parent-pid", "-1"}}),
      line({{"--parent-pid", "2147483648"}}),
      line({{"--parent-pid", "4294967338"}}),
      line({{"--parent-pid", ""}}),
      line({{"--parent-pid", "+"}}),
      line({{"--parent-pid", " 4"}}),
      line({{"--center-x", "1x"}}),
      line({{"--center-x", ""}}),
      line({{"--center-y", " 1"}}),
      line({{"--appearance", "Dark"}}),
  };
  auto odd = line({});
  odd.push_back("--version");
  bad.push_back(odd);
  auto keyless = line({});
  keyless[1] = "session";
  bad.push_back(keyless);
  for (const auto& argv : bad) {
    std::string text;
    for (const auto& a : argv) text += a + " ";
    EXPECT_FALSE(parse(argv)) << text;
  }
  for (const char* missing : {"--session", "--parent-pid", "--app", "--center-x", "--center-y", "--appearance"}) {
    auto argv = line({});
    for (std::size_t i = 1; i < argv.size(); i += 2) {
      if (argv[i] == missing) argv[i] = "--other";
    }
    EXPECT_FALSE(parse(argv)) << missing;
  }
}

TEST(ProgressCurve, RisesTowardsEachCapAndNeverGoesBack) {
  EXPECT_EQ(stageFromRaw(2), Stage::reopening);
  EXPECT_EQ(stageFromRaw(3), std::nullopt);
  EXPECT_EQ(stageFromRaw(-1), std::nullopt);

  ProgressCurve curve(100);
  EXPECT_EQ(curve.value(90), 0) << "before the start: the floor";
  EXPECT_NEAR(curve.value(101.5), 0.2 * (1 - std::exp(-1)), 1e-12);
  EXPECT_FALSE(curve.advance(Stage::saving, 103));
  EXPECT_TRUE(curve.advance(Stage::installing, 103));
  EXPECT_NEAR(curve.stageFloor(), 0.2 * (1 - std::exp(-2)), 1e-12);
  EXPECT_NEAR(curve.value(103), curve.stageFloor(), 1e-12);
  EXPECT_LT(curve.value(1000), 0.8 + 1e-12);
  EXPECT_GT(curve.value(106), curve.value(104));

  ProgressCurve skipping(0);
  double before = skipping.value(2);
  EXPECT_TRUE(skipping.advance(Stage::reopening, 2));
  EXPECT_NEAR(skipping.value(2), before, 1e-12) << "the bar goes on from where it was";
  EXPECT_FALSE(skipping.advance(Stage::installing, 3));
  EXPECT_EQ(skipping.stage(), Stage::reopening);
  EXPECT_LT(skipping.value(1e6), 0.96 + 1e-12);
}

TEST(Placement, CentredAndClampedIntoTheCentresScreen) {
  // Two screens: the first 1440 x 900 with a 25-point menu bar, the second
  // to its right, 1920 x 1080, reaching below the first.
  ui::Screen first{{0, 0, 1440, 900}, {0, 0, 1440, 875}, 2};
  ui::Screen second{{1440, -180, 1920, 1080}, {1440, -180, 1920, 1080}, 1};
  std::vector<ui::Screen> both{first, second};
  struct Case {
    Point center;
    std::vector<ui::Screen> screens;
    std::optional<ui::Screen> main;
    ui::Point expected;
  } cases[] = {
      {{720, 450}, both, first, {540, 388}},
      {{720.5, 450.5}, both, first, {541, 388}},  // halves away from zero
      {{10, 10}, both, first, {0, 751}},          // below the menu bar, inside the left edge
      {{1430, 890}, both, first, {1080, 0}},
      {{3350, 1070}, both, first, {3000, -180}},  // the second screen's bottom right
      {{-500, 450}, both, second, {1440, 388}},   // on no screen: the main one
      {{-500, 450}, both, std::nullopt, {-680, 388}},
      {{100, 100}, {}, std::nullopt, {-80, -162}},
      {{100, 100}, {ui::Screen{{0, 0, 200, 100}, {0, 0, 200, 100}, 1}}, std::nullopt, {-160, -24}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cardOrigin(c.center, c.screens, c.main), c.expected) << c.center.x << "," << c.center.y;
  }
}

}  // namespace
}  // namespace update_progress
