#include "platform/power/power.hpp"

#include <gtest/gtest.h>

#include "common/file/file.hpp"
#include "common/testing/fixtures.hpp"
#include "common/testing/subprocess.hpp"

namespace {

using testing_support::TempDir;

TEST(PowerRootDomain, SleepDisabledIsTheStateFilesBooleanOrNothing) {
  TempDir dir;
  struct Case {
    const char* content;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"{\"SleepDisabled\":true}", true},
      {"{\"SleepDisabled\":false}\n", false},
      {"{\"SleepDisabled\":1}", std::nullopt},
      {"{\"SleepDisabled\":\"true\"}", std::nullopt},
      {"{}", std::nullopt},
      {"[true]", std::nullopt},
      {"{\"SleepDisabled\":true", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::power::read_sleep_disabled(dir.write("state", c.content)), c.expected) << c.content;
  EXPECT_EQ(platform::power::read_sleep_disabled(dir / "missing"), std::nullopt);
}

TEST(PowerRootDomain, WritingMakesTheFolderAndReplacesTheFile) {
  TempDir dir;
  std::string state = dir / "power/state.json";
  ASSERT_TRUE(platform::power::write_sleep_disabled(state, true).ok());
  EXPECT_EQ(platform::power::read_sleep_disabled(state), true);
  ASSERT_TRUE(platform::power::write_sleep_disabled(state, false).ok());
  EXPECT_EQ(platform::power::read_sleep_disabled(state), false);
  EXPECT_FALSE(platform::power::write_sleep_disabled(dir.write("file", "") + "/state.json", true).ok());
}

struct Tool {
  TempDir dir;
  std::string state = dir / "state.json";
  testing_support::RunResult run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), PMSET_TEST_TOOL);
    testing_support::RunOptions options;
    options.env = std::map<std::string, std::string>{{"TAMSEL_TEST_POWER_STATE", state}};
    return testing_support::run(arguments, options);
  }
};

TEST(PmsetTool, SetsTheStateAndRecordsItsRuns) {
  Tool tool;
  EXPECT_EQ(tool.run({"-b", "disablesleep", "1"}).exit_code, 0);
  EXPECT_EQ(platform::power::read_sleep_disabled(tool.state), true);
  EXPECT_EQ(tool.run({"-b", "disablesleep", "0"}).exit_code, 0);
  EXPECT_EQ(platform::power::read_sleep_disabled(tool.state), false);
  for (auto bad : std::vector<std::vector<std::string>>{{},
                                                        {"-b", "disablesleep"},
                                                        {"-x", "disablesleep", "1"},
                                                        {"-b", "sleep", "1"},
                                                        {"-b", "disablesleep", "2"}}) {
    auto result = tool.run(bad);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Usage: pmset <-a|-b|-c> disablesleep <0|1>\n");
  }
  EXPECT_EQ(*file::read_all(tool.state + ".runs"), "-b disablesleep 1\n-b disablesleep 0\n");
}

TEST(PmsetTool, FailsAsScriptedAndLeavesTheState) {
  Tool tool;
  ASSERT_EQ(tool.run({"-b", "disablesleep", "0"}).exit_code, 0);
  tool.dir.write("state.json.fail", "3\n boom\n\xff");
  auto result = tool.run({"-b", "disablesleep", "1"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.err, " boom\n\xff");
  EXPECT_EQ(platform::power::read_sleep_disabled(tool.state), false);
}

}  // namespace
