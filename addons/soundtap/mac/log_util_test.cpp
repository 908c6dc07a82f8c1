#include "addons/soundtap/mac/log_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace soundtap {
namespace {

TEST(LogUtil, WritesTheColouredLineWithPercentSignsUnchangedAndFeedsTheSink) {
  std::vector<std::string> heard;
  SetLogCallback([&](const std::string& message, const std::string& level) { heard.push_back(level + "|" + message); });
  testing::internal::CaptureStderr();
  Log("50% of %@ done", "info");
  Log("\xff\xfe", "warning");  // not UTF-8: no text object
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[AudioManager] [info] \x1b[38;5;141m50% of %@ done\x1b[0m\n"
            "[AudioManager] [warning] \x1b[38;5;141m(null)\x1b[0m\n");
  SetLogCallback({});
  testing::internal::CaptureStderr();
  LogError("after");
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0], "info|50% of %@ done");
}

}  // namespace
}  // namespace soundtap
