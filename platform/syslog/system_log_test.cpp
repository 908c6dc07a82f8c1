#include "platform/syslog/system_log.hpp"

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
