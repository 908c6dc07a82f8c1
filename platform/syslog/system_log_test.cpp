#include "platform/syslog/system_log.hpp"

#include "platform/syslog/logger.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SystemLog, WritesTheMessageUnchangedAsOneLine) {
  const std::string message = "50% done \x1b[38;5;141mcoloured\x1b[0m %@ %d";
  testing::internal::CaptureStderr();
  system_log::write(message);
  system_log::write("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message + "\n\n");

  testing::internal::CaptureStderr();
  system_log::writef("status: %d, name: %s", -50, "100%");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "status: -50, name: 100%\n");
}

}  // namespace

namespace {

TEST(SystemLogLogger, PrefixesSubsystemCategoryAndLevelAndFillsPublicPlaceholders) {
  system_log::Logger logger("zed.example", "daemon");
  using system_log::Level;
  using system_log::render;
  EXPECT_EQ(render(logger, Level::Default, "startup: done", {}), "[zed.example:daemon] default: startup: done");
  EXPECT_EQ(render(logger, Level::Error, "failed: %{public}s", {"nonZeroExit(status: 3)"}),
            "[zed.example:daemon] error: failed: nonZeroExit(status: 3)");
  // Arguments are text: a placeholder inside one is not filled again.
  EXPECT_EQ(render(logger, Level::Default, "a %{public}s b %{public}s", {"%{public}s", "100%"}),
            "[zed.example:daemon] default: a %{public}s b 100%");
  EXPECT_EQ(render(logger, Level::Default, "%{public}s", {}), "[zed.example:daemon] default: <decode: missing data>");

  testing::internal::CaptureStderr();
  logger.error("x %{public}s", {"y"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zed.example:daemon] error: x y\n");
}

}  // namespace
