#include "daemons/TamselLidHelper/pmset_runner.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "common/testing/fixtures.hpp"

namespace lid_helper {
namespace {

struct PmsetRunnerTest : ::testing::Test {
  testing_support::TempDir dir;
  std::string state = dir / "state.json";
  std::unique_ptr<testing_support::ScopedEnv> env =
      std::make_unique<testing_support::ScopedEnv>("TAMSEL_TEST_POWER_STATE", state);
  PmsetResult failing(const std::string& script) {
    dir.write("state.json.fail", script);
    return PmsetRunner::run(PMSET_TEST_TOOL, PmsetRunner::kDisableSleep);
  }
};

TEST_F(PmsetRunnerTest, SuccessIsStatusZero) {
  EXPECT_TRUE(PmsetRunner::run(PMSET_TEST_TOOL, PmsetRunner::kDisableSleep).ok());
  EXPECT_TRUE(PmsetRunner::run(PMSET_TEST_TOOL, PmsetRunner::kRestoreSleep).ok());
}

TEST_F(PmsetRunnerTest, FailuresCarryStatusAndErrorTextForRepliesAndTheLog) {
  struct Case {
    std::string script;
    std::string describe;
    std::string text;
  };
  const Case cases[] = {
      {"3\n boom\n", "pmset exited 3: boom", "nonZeroExit(status: 3, stderr: \" boom\\n\")"},
      {"1\n", "pmset exited 1: ", "nonZeroExit(status: 1, stderr: \"\")"},
      {"2\nbad \xff bytes", "pmset exited 2: <non-utf8 stderr>",
       "nonZeroExit(status: 2, stderr: \"<non-utf8 stderr>\")"},
      {"4\n\t\"quoted\" \\ \x1b\n", "pmset exited 4: \"quoted\" \\ \x1b",
       "nonZeroExit(status: 4, stderr: \"\\t\\\"quoted\\\" \\\\ \\u{1B}\\n\")"},
  };
  for (const Case& c : cases) {
    PmsetResult result = failing(c.script);
    ASSERT_FALSE(result.ok()) << c.script;
    EXPECT_EQ(result.error().describe(), c.describe);
    EXPECT_EQ(result.error().text(), c.text);
  }
}

TEST_F(PmsetRunnerTest, AToolThatCannotStartIsALaunchFailure) {
  PmsetResult result = PmsetRunner::run(dir / "missing-tool", PmsetRunner::kRestoreSleep);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, PmsetError::Kind::processLaunchFailed);
  EXPECT_EQ(result.error().describe(), "pmset launch failed: No such file or directory (os error 2)");
  EXPECT_EQ(result.error().text(), "processLaunchFailed(\"No such file or directory (os error 2)\")");
}

TEST_F(PmsetRunnerTest, AToolThatClosesItsOutputsAndHangsIsEndedAtTheDeadline) {
  // Its outputs end at once; only the deadline ends the wait for its end.
  dir.write("hanging-tool", "#!/bin/sh\nexec >&- 2>&-\nexec sleep 600\n");
  ASSERT_EQ(::chmod((dir / "hanging-tool").c_str(), 0755), 0);
  PmsetResult result = PmsetRunner::run(dir / "hanging-tool", PmsetRunner::kDisableSleep, std::chrono::seconds(2));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().describe(), "pmset exited 9: (no end within 2 seconds)");
  EXPECT_EQ(result.error().text(), "nonZeroExit(status: 9, stderr: \"(no end within 2 seconds)\")");
}

}  // namespace
}  // namespace lid_helper
